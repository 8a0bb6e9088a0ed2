/*
 * Implements each mode of operation once for 8- and 16-byte blocks in TCrypto_blockcipherN, on top
 * of a subclass's ExpandKey, EncryptBlocks and DecryptBlocks, and adds a known-answer check for
 * any block cipher class. Keying runs the base size check and the key schedule, sets m_iv, then
 * copies it into m_chain through Restart. Each mode reads and advances m_chain, so successive
 * calls continue one stream until Restart or LoadIV. Partial last blocks go through Tail or, in
 * CTR, through one more counter block.
 */
#include "crypto/CryptoBlockCiphers.h"

#include <cstring>
#include <memory>

namespace qv {

// Reads and writes each index together, so destination and source may be the same buffer.
void XorBytes(void* destination, const void* source, std::size_t size) {
    auto* d = static_cast<std::uint8_t*>(destination);
    const auto* s = static_cast<const std::uint8_t*>(source);
    for (std::size_t i = 0; i < size; ++i) d[i] ^= s[i];
}

namespace {

// Runs of blocks handed to the cipher at once, so that ciphers with a parallel path (AES
// instructions) can use it for CBC deciphering and CTR. 32 blocks keep the scratch small.
constexpr std::size_t kRun = 32;

// Whole words, not bytes: CBC enciphering xors into the chaining block that the cipher has just
// written as words and reads back as words; sixteen byte-sized stores in between made the loads
// wait for them (CBC enciphering at half speed on AMD EPYC, depending on where the object lies).
template <std::size_t N>
inline void XorBlock(std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* b) {
    // Both inputs are copied into words before d is written, so d may be a or b; memcpy leaves the
    // buffers free of any alignment need.
    std::uint64_t x[N / 8], y[N / 8];
    std::memcpy(x, a, N);
    std::memcpy(y, b, N);
    for (std::size_t i = 0; i < N / 8; ++i) x[i] ^= y[i];
    std::memcpy(d, x, N);
}

// Hex texts of the known answers into at most capacity bytes; false on any other character than
// hex digits and spaces, an odd number of digits or more bytes than fit.
bool DecodeHex(std::string_view hex, std::uint8_t* out, std::size_t capacity, std::size_t& size) {
    size = 0;
    int high = -1;
    for (const char c : hex) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            return false;
        // high holds a pending first digit and the second completes a byte. Example: "0A 1b" gives
        // 0x0A, 0x1B and size 2, while "ABC" ends with high set and fails.
        if (high < 0) {
            high = digit;
            continue;
        }
        if (size == capacity) return false;
        out[size++] = static_cast<std::uint8_t>(high << 4 | digit);
        high = -1;
    }
    return high < 0;
}

}  // namespace

bool RunBlockSelfCheck(TCrypto_cipherref cipherClass, std::initializer_list<TBlockKnownAnswer> answers) {
    // Room for a key of 2048 bits, the most any cipher class declares, and a 128-bit block.
    constexpr std::size_t kMaxKey = 256;
    constexpr std::size_t kMaxBlock = 16;
    // An empty list fails instead of passing with nothing checked, as does a class that is not a
    // block cipher or whose block exceeds the 16-byte buffers.
    if (cipherClass == nullptr || answers.size() == 0) return false;
    const std::unique_ptr<TCrypto_cipher> object = cipherClass->Create();
    auto* cipher = dynamic_cast<TCrypto_blockcipher*>(object.get());
    if (cipher == nullptr) return false;
    const auto blockSize = static_cast<std::size_t>(cipher->BlockBits() / 8);
    if (blockSize == 0 || blockSize > kMaxBlock) return false;
    bool ok = true;
    for (const TBlockKnownAnswer& answer : answers) {
        std::uint8_t key[kMaxKey], plain[kMaxBlock], expected[kMaxBlock], block[kMaxBlock];
        std::size_t keySize, plainSize, cipherSize;
        if (!DecodeHex(answer.key, key, kMaxKey, keySize) || !DecodeHex(answer.plain, plain, kMaxBlock, plainSize) ||
            !DecodeHex(answer.cipher, expected, kMaxBlock, cipherSize))
            return false;
        // The key text must hold at least keyBits / 8 bytes, 16 for a 128-bit answer, and each
        // block text exactly one block.
        if (keySize < answer.keyBits / 8 || plainSize != blockSize || cipherSize != blockSize) return false;
        try {
            cipher->LoadKey(key, answer.keyBits, nullptr);
        } catch (const ECrypto_cipher&) {
            // A size the cipher refuses is a table that cannot pass; LoadKey has left it unkeyed.
            return false;
        }
        cipher->EncryptBlock(plain, block);
        // After a mismatch ok stays false and && skips the later comparisons, while the loop still
        // runs. Deciphering the result in place checks the inverse against the same answer.
        ok = ok && std::memcmp(block, expected, blockSize) == 0;
        cipher->DecryptBlock(block, block);
        ok = ok && std::memcmp(block, plain, blockSize) == 0;
        cipher->Wipe();
    }
    return ok;
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::LoadKey(const void* key, std::uint32_t sizeBits, const void* iv) {
    // The base call checks the size and sets the keyed flag, which CheckKeyed in Restart needs at
    // the end.
    TCrypto_cipher::LoadKey(key, sizeBits, iv);
    try {
        ExpandKey(static_cast<const std::uint8_t*>(key), sizeBits);
        // Without an iv, the IV is the encipherment of a zero block under the new key.
        if (iv != nullptr) {
            std::memcpy(m_iv, iv, N);
        } else {
            std::memset(m_iv, 0, N);
            EncryptBlocks(m_iv, m_iv, 1);
        }
        Restart();
    } catch (...) {
        Wipe();
        throw;
    }
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::Wipe() {
    // Filled before the flag is cleared; a subclass's Wipe clears its own tables and then calls
    // this.
    SecureFill(m_iv, 0xFF, N);
    SecureFill(m_chain, 0xFF, N);
    TCrypto_blockcipher::Wipe();
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::Restart() {
    CheckKeyed();
    // Each mode starts from here: the chaining block, or CTR's counter, becomes the IV again.
    std::memcpy(m_chain, m_iv, N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::LoadIV(const void* iv) {
    CheckKeyed();
    std::memcpy(m_iv, iv, N);
    Restart();
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::SaveChain(void* block) const {
    CheckKeyed();
    std::memcpy(block, m_chain, N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::StepCounter() {
    // Big-endian increment with carry toward the first byte: ...00 FF FF becomes ...01 00 00, and
    // an all-FF block wraps to all zero.
    for (std::size_t i = N; i-- > 0;) {
        if (++m_chain[i] != 0) break;
    }
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::Tail(const std::uint8_t* in, std::uint8_t* out, std::uint32_t r) {
    // The chaining block becomes E(chain) and its first r bytes are the keystream; one xor serves
    // both directions, and the next call continues from the enciphered block, so splitting a
    // buffer differently changes the output.
    EncryptBlocks(m_chain, m_chain, 1);
    for (std::uint32_t i = 0; i < r; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ m_chain[i]);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                               std::uint8_t* chain) {
    // chain := E(chain xor P), out := chain, one block at a time, since each block needs the one
    // before it.
    for (; count > 0; --count, in += N, out += N) {
        XorBlock<N>(chain, chain, in);
        EncryptBlocks(chain, chain, 1);
        std::memcpy(out, chain, N);
    }
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::EncryptCBC(const void* inBuf, void* outBuf, std::uint32_t size) {
    CheckKeyed();
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    auto* out = static_cast<std::uint8_t*>(outBuf);
    // Example: with N = 16, size 20 gives one CBC block and a 4-byte tail through Tail.
    const std::size_t whole = size / N;
    if (whole != 0) EncryptCBCBlocks(in, out, whole, m_chain);
    if (size % N != 0) Tail(in + whole * N, out + whole * N, size % N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::DecryptCBC(const void* inBuf, void* outBuf, std::uint32_t size) {
    CheckKeyed();
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    auto* out = static_cast<std::uint8_t*>(outBuf);
    // In place, the ciphertext of a run is kept before out overwrites it; apart, it stays in in.
    const bool inPlace = in == out;
    // Example: N = 8 and size 300 give 37 whole blocks, deciphered in runs of 32 and 5, then a
    // 4-byte tail.
    std::uint8_t saved[kRun * N];
    for (std::size_t left = size / N; left > 0;) {
        const std::size_t run = left < kRun ? left : kRun;
        const std::uint8_t* cipherText = in;
        if (inPlace) {
            std::memcpy(saved, in, run * N);
            cipherText = saved;
        }
        // The whole run is deciphered at once; block 0 is then xored with the chain and block b
        // with the ciphertext of block b - 1, and the run's last ciphertext becomes the chain for
        // the next run or call.
        DecryptBlocks(cipherText, out, run);
        XorBlock<N>(out, out, m_chain);
        for (std::size_t b = 1; b < run; ++b) XorBlock<N>(out + b * N, out + b * N, cipherText + (b - 1) * N);
        std::memcpy(m_chain, cipherText + (run - 1) * N, N);
        in += run * N;
        out += run * N;
        left -= run;
    }
    if (inPlace) SecureWipe(saved, sizeof saved);
    if (size % N != 0) Tail(in, out, size % N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::CFB8(const std::uint8_t* in, std::uint8_t* out, std::uint32_t size, bool decrypt) {
    std::uint8_t t[N];
    for (std::uint32_t i = 0; i < size; ++i) {
        // Each byte costs one block encipherment: t[0] is the keystream byte, and the register
        // shifts left by a byte and takes in the ciphertext byte, which is the input when
        // deciphering and the output when enciphering.
        EncryptBlocks(m_chain, t, 1);
        const std::uint8_t p = in[i];
        const std::uint8_t o = static_cast<std::uint8_t>(p ^ t[0]);
        std::memmove(m_chain, m_chain + 1, N - 1);
        m_chain[N - 1] = decrypt ? p : o;
        out[i] = o;
    }
    SecureWipe(t, N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::EncryptCFB8bit(const void* in, void* out, std::uint32_t size) {
    CheckKeyed();
    CFB8(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), size, false);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::DecryptCFB8bit(const void* in, void* out, std::uint32_t size) {
    CheckKeyed();
    CFB8(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), size, true);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::EncryptCFBblock(const void* inBuf, void* outBuf, std::uint32_t size) {
    CheckKeyed();
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    auto* out = static_cast<std::uint8_t*>(outBuf);
    for (std::uint32_t m = size / N; m > 0; --m, in += N, out += N) {
        // E(chain) xor P is both the ciphertext and the next chaining block.
        EncryptBlocks(m_chain, m_chain, 1);
        XorBlock<N>(m_chain, m_chain, in);
        std::memcpy(out, m_chain, N);
    }
    if (size % N != 0) Tail(in, out, size % N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::DecryptCFBblock(const void* inBuf, void* outBuf, std::uint32_t size) {
    CheckKeyed();
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    auto* out = static_cast<std::uint8_t*>(outBuf);
    std::uint8_t x[N];
    for (std::uint32_t m = size / N; m > 0; --m, in += N, out += N) {
        // The ciphertext is copied first because out may be in, and it becomes the chain after out
        // is written.
        std::memcpy(x, in, N);
        EncryptBlocks(m_chain, m_chain, 1);
        XorBlock<N>(out, x, m_chain);
        std::memcpy(m_chain, x, N);
    }
    if (size % N != 0) Tail(in, out, size % N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::KeystreamOFB(const std::uint8_t* in, std::uint8_t* out, std::uint32_t size) {
    // The keystream is E(chain) alone, independent of the data, so enciphering and deciphering are
    // one operation.
    for (std::uint32_t m = size / N; m > 0; --m, in += N, out += N) {
        EncryptBlocks(m_chain, m_chain, 1);
        XorBlock<N>(out, in, m_chain);
    }
    if (size % N != 0) Tail(in, out, size % N);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::EncryptOFB(const void* in, void* out, std::uint32_t size) {
    CheckKeyed();
    KeystreamOFB(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), size);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::DecryptOFB(const void* in, void* out, std::uint32_t size) {
    CheckKeyed();
    KeystreamOFB(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), size);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::EncryptCTR(const void* inBuf, void* outBuf, std::uint32_t size) {
    CheckKeyed();
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    auto* out = static_cast<std::uint8_t*>(outBuf);
    std::uint8_t stream[kRun * N];
    // Whole blocks and the tail alike take T := E(F), step F, use T; the tail uses r bytes of it.
    for (std::size_t left = (size + N - 1) / N; left > 0;) {
        const std::size_t run = left < kRun ? left : kRun;
        for (std::size_t b = 0; b < run; ++b) {
            std::memcpy(stream + b * N, m_chain, N);
            StepCounter();
        }
        EncryptBlocks(stream, stream, run);
        // Only the last run can end mid-block, so it takes just the bytes that remain; earlier
        // runs are whole.
        const std::size_t bytes = run == left ? size - (in - static_cast<const std::uint8_t*>(inBuf)) : run * N;
        for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ stream[i]);
        in += bytes;
        out += bytes;
        left -= run;
    }
    SecureWipe(stream, sizeof stream);
}

template <std::size_t N>
void TCrypto_blockcipherN<N>::DecryptCTR(const void* in, void* out, std::uint32_t size) {
    // Xoring with the same counter keystream undoes it; the keyed check happens in EncryptCTR.
    EncryptCTR(in, out, size);
}

// The only block sizes built, within the 16-byte limit of RunBlockSelfCheck.
template class TCrypto_blockcipherN<8>;
template class TCrypto_blockcipherN<16>;

}  // namespace qv
