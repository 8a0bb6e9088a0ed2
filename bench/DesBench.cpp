// Our three-key triple DES in CBC beside OpenSSL's (EVP DES-EDE3-CBC) and Nettle's (des3 with
// cbc_encrypt/cbc_decrypt).

#include <nettle/des.h>

#include "bench/BenchSupport.h"
#include "crypto/CryptoDes.h"

namespace {

// Triple DES is slow enough that a larger buffer only lengthens the run.
constexpr std::size_t kBytes = std::size_t{2} << 20;

void Nettle(benchmark::State& state, bool encrypt) {
    des3_ctx ctx;
    des3_set_key(&ctx, qv::bench::Inputs().key.data());  // the result only flags weak keys
    qv::bench::NettleCbc<des3_encrypt, des3_decrypt>(state, ctx, DES3_BLOCK_SIZE, encrypt, kBytes);
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::RegisterCipher("3DES-192-CBC", {qv::bench::OursContender(&qv::TCrypto_3des::Class, 192, kBytes),
                                               qv::bench::OpenSslContender("DES-EDE3-CBC", 192, kBytes),
                                               {"nettle", Nettle}});
    return qv::bench::RunWithRatios(argc, argv, qv::bench::InCalls(kBytes));
}
