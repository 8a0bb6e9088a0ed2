// Our five digests beside OpenSSL's EVP digests of the same algorithms, over a 1 MiB buffer.

#include <openssl/evp.h>

#include "bench/BenchSupport.h"
#include "crypto/CryptoMd5.h"
#include "crypto/CryptoSha1.h"
#include "crypto/CryptoSha256.h"
#include "crypto/CryptoSha512.h"

namespace {

constexpr std::size_t kBytes = std::size_t{1} << 20;

struct Algorithm {
    qv::TCrypto_hashref ours;
    const char* name;  // ours and OpenSSL's
};

const Algorithm kAlgorithms[] = {
    {&qv::TCrypto_md5::Class, "MD5"},       {&qv::TCrypto_sha1::Class, "SHA1"},
    {&qv::TCrypto_sha256::Class, "SHA256"}, {&qv::TCrypto_sha384::Class, "SHA384"},
    {&qv::TCrypto_sha512::Class, "SHA512"},
};

void Ours(benchmark::State& state, qv::TCrypto_hashref hashClass) {
    const std::uint8_t* data = qv::bench::Inputs().data.data();
    const auto hash = hashClass->Create();
    // One hash object serves every iteration: BeginDigest restarts it, the whole buffer goes in
    // through a single AddBytes, and EndDigest writes the result.
    std::uint8_t digest[64];
    for (auto _ : state) {
        hash->BeginDigest();
        // 1 MiB fits in the 32-bit length AddBytes takes.
        hash->AddBytes(data, static_cast<std::uint32_t>(kBytes));
        hash->EndDigest(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void OpenSsl(benchmark::State& state, const char* name) {
    const std::uint8_t* data = qv::bench::Inputs().data.data();
    // Fetched once from the default library context, outside the timed loop, and freed by the
    // unique_ptr.
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // When either the digest or the context cannot be made, the case reports an error instead of
    // timing nothing.
    if (!md || !ctx) {
        state.SkipWithError("OpenSSL digest unavailable");
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        // Re-initialising the same context each iteration reuses it rather than allocating one per
        // digest.
        EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), data, kBytes);
        EVP_DigestFinal_ex(ctx.get(), digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

int main(int argc, char** argv) {
    for (const Algorithm& a : kAlgorithms) {
        // Each algorithm gets two runs named by algorithm and side, such as SHA256/ours and
        // SHA256/openssl.
        benchmark::RegisterBenchmark((std::string(a.name) + "/ours").c_str(), Ours, a.ours);
        benchmark::RegisterBenchmark((std::string(a.name) + "/openssl").c_str(), OpenSsl, a.name);
    }
    return qv::bench::RunWithRatios(argc, argv, "1 MiB a digest");
}
