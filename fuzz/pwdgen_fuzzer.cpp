// The password generator over arbitrary options, with its random bytes taken from the input. The
// input is: length (2 bytes, little-endian, signed), flags (1 byte), then the custom characters,
// the excluded characters and the template, each as one length byte and that many bytes; the rest
// is the random stream. A success must give exactly the length in bytes allowed by the options; a
// failure must be one of the generator's messages and leave the result alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/pwdgen.h"
#include "base/Exception.h"
#include "base/Format.h"

namespace {

using namespace qv;

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "pwdgen_fuzzer: %s\n", why);
    std::abort();
}

void Check(bool condition, const char* why) {
    if (!condition) Fail(why);
}

// The random stream ran dry: not a generator failure, so not a qv::Exception.
struct TOutOfBytes {};

class TReader final {
public:
    TReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Has(std::size_t count) const { return m_size - m_pos >= count; }
    std::uint8_t Byte() { return Has(1) ? m_data[m_pos++] : 0; }
    std::string Text() {
        std::size_t count = Byte();
        if (!Has(count)) count = m_size - m_pos;
        std::string text(reinterpret_cast<const char*>(m_data + m_pos), count);
        m_pos += count;
        return text;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TReader in(data, size);
    const std::uint8_t low = in.Byte();
    const std::uint8_t high = in.Byte();
    const auto length = static_cast<std::int32_t>(static_cast<std::int16_t>(low | (high << 8)));
    const std::uint8_t flags = in.Byte();
    const std::string custom = in.Text();
    const std::string exclude = in.Text();
    const std::string templ = in.Text();

    const TRandomSource random = [&](std::uint8_t* buffer, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!in.Has(1)) throw TOutOfBytes{};
            buffer[i] = in.Byte();
        }
    };

    // Every byte a password may hold: the sets' characters, and any template byte (quoted).
    std::array<bool, 256> allowed{};
    const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@$%^&*()-+|=/:;[]<>,.";
    for (char c : standard) {
        if (exclude.find(c) == std::string::npos && custom.find(c) == std::string::npos) {
            allowed[static_cast<std::uint8_t>(c)] = true;
        }
    }
    for (char c : custom) {
        if (exclude.find(c) == std::string::npos) allowed[static_cast<std::uint8_t>(c)] = true;
    }
    for (char c : templ) allowed[static_cast<std::uint8_t>(c)] = true;

    const std::string before = "\x01previous";
    std::string result = before;
    try {
        GeneratePassword(result, length, flags, custom, exclude, templ, random);
    } catch (const TOutOfBytes&) {
        Check(result == before, "result changed after the random stream ran dry");
        return 0;
    } catch (const Exception& e) {
        // what() is a C string: a template with a zero byte shows only up to it.
        const std::string message = e.what();
        const std::string badTemplate = Format(res::pwdgen::sInvalidPasswordTemplate, templ);
        Check(result == before, "result changed on a failure");
        Check(message == res::pwdgen::sCantGeneratePassword || message == badTemplate.c_str() ||
                  (length > kMaxPasswordLength &&
                   message == Format(res::pwdgen::sPasswordTooLong, length, kMaxPasswordLength)),
              "unexpected message");
        return 0;
    }
    Check(length <= kMaxPasswordLength, "a length above the cap was accepted");
    Check(result.size() == static_cast<std::size_t>(length < 1 ? 0 : length), "wrong length");
    for (char c : result) Check(allowed[static_cast<std::uint8_t>(c)], "a byte outside the sets and the template");
    return 0;
}
