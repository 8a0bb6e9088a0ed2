// Our AES-256 in CBC, on the AES instructions and on the table path, beside OpenSSL's EVP
// AES-256-CBC.

#include "bench/BenchSupport.h"
#include "crypto/CryptoRijndael.h"

namespace {

void OursOnPath(benchmark::State& state, bool hardware, bool encrypt) {
    if (hardware && !qv::TCrypto_rijndael::HardwareAvailable()) {
        state.SkipWithError("no AES instructions");
        return;
    }
    // An object keeps the path it was keyed with, so the switch goes before the keying and the
    // default comes back for whatever runs next.
    qv::TCrypto_rijndael::SetUseHardware(hardware);
    qv::bench::Ours(state, &qv::TCrypto_rijndael::Class, 256, encrypt);
    qv::TCrypto_rijndael::SetUseHardware(true);
}

}  // namespace

int main(int argc, char** argv) {
    using qv::bench::Contender;
    qv::bench::RegisterCipher(
        "AES-256-CBC",
        {Contender{"ours-aesni", [](benchmark::State& state, bool encrypt) { OursOnPath(state, true, encrypt); }},
         qv::bench::OpenSslContender("AES-256-CBC", 256),
         Contender{"ours-tables", [](benchmark::State& state, bool encrypt) { OursOnPath(state, false, encrypt); }}});
    return qv::bench::RunWithRatios(argc, argv);
}
