// Our Twofish-256 in CBC beside Nettle's (twofish with cbc_encrypt/cbc_decrypt).

#include <nettle/twofish.h>

#include "bench/BenchSupport.h"
#include "crypto/CryptoTwofish.h"

// Registers our Twofish with a 256-bit key beside Nettle's, keyed with 32 bytes and 16-byte
// blocks, then hands the arguments to RunWithRatios.
int main(int argc, char** argv) {
    qv::bench::RegisterCipher(
        "Twofish-256-CBC", {qv::bench::OursContender(&qv::TCrypto_twofish::Class, 256),
                            qv::bench::NettleContender<twofish_ctx, twofish_set_key, twofish_encrypt, twofish_decrypt>(
                                32, TWOFISH_BLOCK_SIZE)});
    return qv::bench::RunWithRatios(argc, argv);
}
