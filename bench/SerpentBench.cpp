// Our Serpent-256 in CBC beside Nettle's (serpent with cbc_encrypt/cbc_decrypt).

#include <nettle/serpent.h>

#include "bench/BenchSupport.h"
#include "crypto/CryptoSerpent.h"

int main(int argc, char** argv) {
    // Both contenders use a 256-bit key: ours takes its size in bits, Nettle's as 32 bytes,
    // together with Serpent's block size for CBC.
    qv::bench::RegisterCipher(
        "Serpent-256-CBC", {qv::bench::OursContender(&qv::TCrypto_serpent::Class, 256),
                            qv::bench::NettleContender<serpent_ctx, serpent_set_key, serpent_encrypt, serpent_decrypt>(
                                32, SERPENT_BLOCK_SIZE)});
    // The command line's arguments go to the runner, and its result becomes the exit status.
    return qv::bench::RunWithRatios(argc, argv);
}
