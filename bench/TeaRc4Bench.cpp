// RC4 beside Nettle's arcfour; our TEA variant in CBC alone, since no library implements its
// round function.

#include <nettle/arcfour.h>

#include "bench/BenchSupport.h"
#include "crypto/CryptoRc4.h"
#include "crypto/CryptoTea.h"

namespace {

// Enciphering and deciphering are one operation in arcfour, so both directions run this.
void NettleArcfour(benchmark::State& state, bool /*encrypt*/) {
    arcfour_ctx ctx;
    arcfour_set_key(&ctx, 64, qv::bench::Inputs().key.data());
    qv::bench::Throughput(state, qv::bench::kBufferSize, [&](const std::uint8_t* in, std::uint8_t* out) {
        // Ours restarts the indices at every call and keeps the permutation; the peer must do the
        // same work.
        ctx.i = 0;
        ctx.j = 0;
        arcfour_crypt(&ctx, qv::bench::kCallSize, out, in);
    });
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::RegisterCipher("RC4-512",
                              {qv::bench::OursContender(&qv::TCrypto_rc4::Class, 512), {"nettle", NettleArcfour}});
    qv::bench::RegisterCipher("TEA-128-CBC", {qv::bench::OursContender(&qv::TCrypto_tea::Class, 128)});
    return qv::bench::RunWithRatios(argc, argv);
}
