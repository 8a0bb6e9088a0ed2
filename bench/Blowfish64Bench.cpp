// Our Blowfish (384-bit key, as a database keys it) and CAST-128 (128-bit key) in CBC beside
// Nettle's (cbc_encrypt/cbc_decrypt over blowfish and cast128) and OpenSSL's (BF-CBC and
// CAST5-CBC from the legacy provider).

#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <openssl/provider.h>

#include "bench/BenchSupport.h"
#include "crypto/CryptoBlowfish.h"
#include "crypto/CryptoCast128.h"

int main(int argc, char** argv) {
    using qv::bench::NettleContender;
    using qv::bench::OpenSslContender;
    using qv::bench::OursContender;
    // Blowfish and CAST5 live in OpenSSL's legacy provider; loading it keeps the default one off
    // unless it is loaded too.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    qv::bench::RegisterCipher(
        "Blowfish-384-CBC",
        {OursContender(&qv::TCrypto_blowfish::Class, 384),
         NettleContender<blowfish_ctx, blowfish_set_key, blowfish_encrypt, blowfish_decrypt>(48, BLOWFISH_BLOCK_SIZE),
         OpenSslContender("BF-CBC", 384)});
    qv::bench::RegisterCipher(
        "CAST-128-CBC",
        {OursContender(&qv::TCrypto_cast128::Class, 128),
         NettleContender<cast128_ctx, cast5_set_key, cast128_encrypt, cast128_decrypt>(16, CAST128_BLOCK_SIZE),
         OpenSslContender("CAST5-CBC", 128)});
    const int status = qv::bench::RunWithRatios(argc, argv);
    if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    return status;
}
