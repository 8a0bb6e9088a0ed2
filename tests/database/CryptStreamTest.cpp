// The container stream: round trips through every cipher and the full cascade, reading without
// and with a wrong password (and its delay), damaged and crafted files, typed values kept for a
// newer writer, every error text, and the cascade order checked by deciphering by hand.

#include <openssl/evp.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "crypto/CryptoBlowfish.h"
#include "crypto/CryptoCast128.h"
#include "crypto/CryptoDes.h"
#include "crypto/CryptoMd5.h"
#include "crypto/CryptoRc4.h"
#include "crypto/CryptoRijndael.h"
#include "crypto/CryptoSerpent.h"
#include "crypto/CryptoSha1.h"
#include "crypto/CryptoSha256.h"
#include "crypto/CryptoSha512.h"
#include "crypto/CryptoTea.h"
#include "crypto/CryptoTwofish.h"
#include "database/PwdBase.h"
#include "database/PwdFraming.h"
#include "database/PwdStreams.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZlibOracle.h"

namespace qv {
namespace {

using test::LargestAllocation;

using test::Bytes;
using test::Cat;
using test::ErrorText;
using test::Le32;
using test::OracleCompress;
using test::RandomBytes;
using test::Text;

// The full standard cascade; CascadeEnciphersWithTheFirstIdFirstAndTheLastIdLast asserts it equals
// DefaultCipherList after standard registration.
const std::string kAllIds("\x05\x07\x18\x13\x09\x1a\x19\x06", 8);
// A password with a multi-byte character, so key derivation is tested on more than ASCII.
const SecureString kPassword = "correct horse ✓";
// Error texts are compared exactly against what() of the thrown exception.
const char kInvalidPassword[] = "The password is incorrect.";
const char kDamaged[] = "The data is damaged.";
const char kReadError[] = "Stream read error";

// --- small helpers ---------------------------------------------------------------------------

Bytes Compressible(std::size_t n) {
    return test::Compressible(n, 17, "quorvane \n");
}

// Assembles four bytes little-endian in unsigned arithmetic before the signed cast, so a high top
// byte gives a negative value without a signed shift; the caller must ensure at + 3 is within b.
std::int32_t ReadLe32(const Bytes& b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                                     (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                                     (static_cast<std::uint32_t>(b[at + 3]) << 24));
}

// Overwrites the four bytes at `at` with v little-endian; used to plant crafted lengths into an
// already composed file.
void PutLe32(Bytes& b, std::size_t at, std::int32_t v) {
    const Bytes le = Le32(v);
    std::copy(le.begin(), le.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

/// Delivers at most `step` bytes per read.
class ShortReadStream final : public TStream {
public:
    // Copies the bytes into the owned memory stream and rewinds it; an empty vector is skipped
    // because its data() may be null.
    ShortReadStream(const Bytes& bytes, std::size_t step) : m_step(step) {
        if (!bytes.empty()) m_data.WriteBuffer(bytes.data(), bytes.size());
        m_data.SetPosition(0);
    }
    // Caps each read at m_step, so the reader under test must loop over partial reads to fill a
    // request; writes are refused by returning 0.
    std::size_t Read(void* buffer, std::size_t count) override { return m_data.Read(buffer, std::min(count, m_step)); }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return m_data.Seek(offset, origin); }

private:
    TMemoryStream m_data;
    std::size_t m_step;
};

// 4 << 20 = 4194304 bytes: the bound the damaged-length table holds every allocation below.
constexpr std::size_t kLargeAllocation = 4u << 20;

// Writes one container into memory through body; Finish must run before the sink is copied, since
// the tests inspect the finished file bytes.
Bytes WriteContainer(const std::function<void(TCryptStream&)>& body, const SecureString& password,
                     const std::string& ids, bool clearPart) {
    TMemoryStream sink;
    TCryptStream container(sink, password, ids, clearPart);
    container.SetUtf8(true);
    body(container);
    container.Finish();
    return Bytes(sink.Memory(), sink.Memory() + sink.Size());
}

/// A reader that owns its source; step > 0 makes the source deliver at most step bytes a read.
std::unique_ptr<TCryptStream> OpenContainer(const Bytes& file, const SecureString& password, bool clearPart,
                                            std::size_t step = 0) {
    // The reader owns its source through a unique_ptr, so the returned stream stays usable after
    // this function's locals are gone.
    std::unique_ptr<TStream> source;
    if (step > 0) {
        source = std::make_unique<ShortReadStream>(file, step);
    } else {
        auto memory = std::make_unique<TMemoryStream>();
        if (!file.empty()) memory->WriteBuffer(file.data(), file.size());
        memory->SetPosition(0);
        source = std::move(memory);
    }
    // The id list is left empty because a reader takes the ids from the file's head.
    auto container = std::make_unique<TCryptStream>(std::move(source), password, std::string(), clearPart);
    container->SetUtf8(true);
    return container;
}

// How the file format keys one cipher id: its class and the digest its key is taken from.
struct CipherKeying {
    std::uint8_t id;
    TCrypto_cipherref cipherClass;
    TCrypto_hashref digest;  // the digest the key comes from, by the cipher's largest key
};

// Rows are listed by id, not in registry order; RoundTripCases iterates this table, so every
// cipher gets its own round trip.
const CipherKeying kKeying[] = {
    {5, &TCrypto_blowfish::Class, &TCrypto_sha384::Class}, {6, &TCrypto_twofish::Class, &TCrypto_sha256::Class},
    {7, &TCrypto_cast128::Class, &TCrypto_md5::Class},     {9, &TCrypto_rijndael::Class, &TCrypto_sha256::Class},
    {19, &TCrypto_rc4::Class, &TCrypto_sha512::Class},     {24, &TCrypto_3des::Class, &TCrypto_sha1::Class},
    {25, &TCrypto_tea::Class, &TCrypto_md5::Class},        {26, &TCrypto_serpent::Class, &TCrypto_sha256::Class},
};

/// A cipher keyed by hand from the password, as the file format prescribes for its id.
std::unique_ptr<TCrypto_cipher> KeyedByHand(std::uint8_t id, const SecureString& password) {
    // Linear search by id; an id missing from the table records a nonfatal test failure and
    // returns nullptr.
    for (const CipherKeying& k : kKeying) {
        if (k.id != id) continue;
        auto cipher = k.cipherClass->Create();
        cipher->LoadKeyFromPhrase(password.View(), k.digest);
        return cipher;
    }
    ADD_FAILURE() << "no cipher " << int(id);
    return nullptr;
}

/// A container with a clear part composed by hand (head, clear part through zlib itself, Lm, the
/// framing over one RC4 layer), so that tests can put any zlib stream and any lengths into it.
struct Composed {
    Bytes file;
    std::size_t lengthAt = 0;   // offset of Lm
    std::size_t framingAt = 0;  // offset of the masked first-block length
};

/// Without clearPlain, a container without a clear part (as an attachment's).
Composed Compose(const std::optional<Bytes>& clearPlain, const Bytes& mainStream, std::int32_t mainLength,
                 const SecureString& password = kPassword) {
    // Layout built here: an id count of 1 and id 19 (RC4 in kKeying), then, with a clear part, its
    // plain length and zlib stream, then Lm and the framing. Without a clear part lengthAt is 2
    // and framingAt is 6.
    Composed c;
    c.file = {1, 19};
    if (clearPlain)
        c.file = Cat({c.file, Le32(static_cast<std::int32_t>(clearPlain->size())), OracleCompress(*clearPlain)});
    c.lengthAt = c.file.size();
    c.file = Cat({c.file, Le32(mainLength)});
    c.framingAt = c.file.size();
    TMemoryStream tail;
    {
        TCipherStream cipher(tail, KeyedByHand(19, password));
        TCipherBufferStream framing(cipher, tail, 8192);
        if (!mainStream.empty()) framing.WriteBuffer(mainStream.data(), mainStream.size());
        // Flush writes out the pending framing block, so even an empty main stream yields one
        // block.
        framing.Flush();
    }
    c.file.insert(c.file.end(), tail.Memory(), tail.Memory() + tail.Size());
    return c;
}

class CryptStreamTest : public ::testing::Test {
protected:
    // Every test here needs the standard ciphers; this fixture does not free the registry
    // afterwards.
    void SetUp() override { RegisterStandardCiphers(); }
};

// --- round trips -----------------------------------------------------------------------------

const std::string kName = "Family vault ✓";
const std::string kDescription = "shared with the kids";

// Mixes clear values (second argument true) with main values, a block, a large raw buffer and
// trailing values; ExpectSample must read them back in exactly this order.
void WriteSample(TCryptStream& c, const Bytes& big) {
    c.WriteString(kName, true);
    c.WriteInt32(-123456);
    c.WriteBool(true);
    c.WriteString("héllo wörld");
    c.WriteBytes(std::string("\0\x01\xff", 3));
    c.WriteString(kDescription, true);
    c.BeginWriteBlock();
    c.WriteString("in a block");
    c.WriteString("");
    c.EndWriteBlock(0);
    c.WriteData(big.data(), big.size());
    c.WriteString("");
    c.WriteInt32(42);
}

// Checks each value in write order; the block ends with nothing kept, so EndReadBlock reports 0.
void ExpectSample(TCryptStream& c, const Bytes& big) {
    EXPECT_EQ(c.ReadString(true), kName);
    EXPECT_EQ(c.ReadInt32(), -123456);
    EXPECT_TRUE(c.ReadBool());
    EXPECT_EQ(c.ReadString(), "héllo wörld");
    EXPECT_EQ(c.ReadBytes(), std::string("\0\x01\xff", 3));
    EXPECT_EQ(c.ReadString(true), kDescription);
    c.BeginReadBlock();
    EXPECT_EQ(c.ReadString(), "in a block");
    EXPECT_EQ(c.ReadString(), "");
    std::int32_t kept = -1;
    c.EndReadBlock(kept);
    EXPECT_EQ(kept, 0);
    Bytes back(big.size());
    c.ReadData(back.data(), back.size());
    EXPECT_EQ(back, big);
    EXPECT_EQ(c.ReadString(), "");
    EXPECT_EQ(c.ReadInt32(), 42);
    // The main part ends exactly there.
    EXPECT_EQ(ErrorText([&] { c.ReadByte(); }), kReadError);
}

struct RoundTripCase {
    std::string name;
    std::string ids;
    bool clearPart;
    // A step of 7 or 1000 forces the reader to assemble its reads from partial deliveries.
    std::size_t readStep;  // 0: whole reads; else the source delivers this many bytes a read
};

std::ostream& operator<<(std::ostream& os, const RoundTripCase& c) {
    return os << c.name;
}

class CryptStreamRoundTrip : public CryptStreamTest, public ::testing::WithParamInterface<RoundTripCase> {};

// The head check: the first byte is the number of ids and the ids follow verbatim, before anything
// else in the file.
TEST_P(CryptStreamRoundTrip, ValuesComeBack) {
    const RoundTripCase& p = GetParam();
    const Bytes big = RandomBytes(200000, 1);  // incompressible: several framing blocks
    const Bytes file = WriteContainer([&](TCryptStream& c) { WriteSample(c, big); }, kPassword, p.ids, p.clearPart);
    EXPECT_EQ(file[0], p.ids.size());
    EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 1 + static_cast<std::ptrdiff_t>(p.ids.size())), p.ids);
    auto reader = OpenContainer(file, kPassword, p.clearPart, p.readStep);
    ExpectSample(*reader, big);
    EXPECT_EQ(reader->CipherList(), p.ids);
}

// Two cases per cipher, with and without a clear part, plus four cascade cases, two of them with
// short reads: 8 × 2 + 4 = 20 cases.
std::vector<RoundTripCase> RoundTripCases() {
    std::vector<RoundTripCase> cases;
    for (const CipherKeying& k : kKeying) {
        const std::string name = k.cipherClass->AlgorithmName;
        cases.push_back({name, std::string(1, static_cast<char>(k.id)), true, 0});
        cases.push_back({name + "NoClearPart", std::string(1, static_cast<char>(k.id)), false, 0});
    }
    cases.push_back({"Cascade", kAllIds, true, 0});
    cases.push_back({"CascadeNoClearPart", kAllIds, false, 0});
    cases.push_back({"CascadeShortReads", kAllIds, true, 7});
    cases.push_back({"CascadeNoClearPartShortReads", kAllIds, false, 1000});
    return cases;
}

// Test names may only hold letters, digits and underscores, so every other character of the case
// name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Ciphers, CryptStreamRoundTrip, ::testing::ValuesIn(RoundTripCases()), [](const auto& param) {
    std::string n = param.param.name;
    for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
});

// Even ten plain bytes give a full first block: the file is 1 + 1 + 4 + 4 + 8192 = 8202 bytes, Lm
// at offset 2 is 10, and the stored length at offset 6 XORed with FirstBlockMask gives 8192.
TEST_F(CryptStreamTest, TenPlainBytesMakeOneMinimalFirstBlock) {
    const Bytes file = WriteContainer([](TCryptStream& c) { c.WriteData("0123456789", 10); }, kPassword, "\x09", false);
    // N, one id, Lm, the masked first-block length, one first block of 8192 bytes.
    ASSERT_EQ(file.size(), 1u + 1u + 4u + 4u + 8192u);
    EXPECT_EQ(ReadLe32(file, 2), 10);
    EXPECT_EQ(static_cast<std::uint32_t>(ReadLe32(file, 6)) ^ FirstBlockMask, 8192u);
}

// Into a file the main part goes first and is moved up behind the clear part at the end; into
// memory the whole is assembled first. A part of several megabytes (incompressible, so that the
// move takes many steps) with clear values among the main ones, between other bytes of the file,
// comes out the same either way.
TEST_F(CryptStreamTest, AContainerWithAClearPartIsTheSameInAFileAsInMemory) {
    // 800 pieces of 4096 random bytes come to 3276800 bytes, above the 3 << 20 = 3145728 bytes
    // asserted below.
    std::mt19937 rng(5);
    std::vector<std::string> pieces;
    for (int i = 0; i < 800; ++i) {
        std::string piece(4096, '\0');
        for (char& ch : piece) ch = static_cast<char>(rng());
        pieces.push_back(std::move(piece));
    }
    const std::string before = "before the container";
    const std::string after = "after the container";
    const auto write = [&](TStream& out) {
        // A fixed padding source (0, 7, 14, … as bytes) makes both writes produce identical bytes;
        // it is reset at the end so later tests get the normal source again.
        SetPaddingSourceForTests([n = 0u]() mutable { return static_cast<std::uint8_t>(n++ * 7); });
        out.WriteBuffer(before.data(), before.size());
        TCryptStream c(out, kPassword, "\x09", true);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            c.WriteString("clear " + std::to_string(i), true);
            c.WriteBytes(pieces[i]);
        }
        c.Finish();
        out.WriteBuffer(after.data(), after.size());
        SetPaddingSourceForTests(nullptr);
    };
    TMemoryStream memory;
    write(memory);
    test::TempFolder folder;
    const std::string name = folder.File("container");
    {
        TFileStream file(name, TFileMode::fmCreate);
        write(file);
        // After the file write the position must sit where the memory copy ends, with the bytes
        // after the container right behind it.
        EXPECT_EQ(file.Position(), memory.Size());
    }
    TFileStream file(name, TFileMode::fmOpenRead);
    ASSERT_EQ(file.Size(), memory.Size());
    std::string fromFile(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(fromFile.data(), fromFile.size());
    ASSERT_GT(memory.Size(), 3 << 20);
    // Comparing with == inside EXPECT_TRUE reports only true or false, so a mismatch does not
    // print megabytes of data.
    EXPECT_TRUE(fromFile == std::string(reinterpret_cast<const char*>(memory.Memory()), fromFile.size()));
}

// On writing, progress is reported only once SetProgressOnWrite is on, and clear values are not
// counted: 4 for the Int32 and 3 for the data. The reader reports the same two counts and a Total
// of 7.
TEST_F(CryptStreamTest, ProgressReportsReadsOrWrites) {
    std::vector<std::int64_t> written;
    const Bytes file = WriteContainer(
        [&](TCryptStream& c) {
            c.SetProgressOnWrite(true);
            c.OnProgress = [&](std::int64_t n) { written.push_back(n); };
            c.WriteString("clear values are not counted", true);
            c.WriteInt32(1);
            c.WriteData("abc", 3);
        },
        kPassword, "\x13", true);
    EXPECT_EQ(written, (std::vector<std::int64_t>{4, 3}));

    std::vector<std::int64_t> read;
    auto reader = OpenContainer(file, kPassword, true);
    reader->OnProgress = [&](std::int64_t n) { read.push_back(n); };
    reader->ReadString(true);
    reader->ReadInt32();
    char abc[3];
    reader->ReadData(abc, 3);
    EXPECT_EQ(read, (std::vector<std::int64_t>{4, 3}));
    EXPECT_EQ(reader->Total(), 7);
}

// --- without the password --------------------------------------------------------------------

TEST_F(CryptStreamTest, WithoutPasswordClearValuesComeBackAndMainValuesAreZero) {
    // Without a password the clear values read back, while main values read as zero, false or
    // empty; the 0xAA prefill shows that data reads overwrite the buffer with zeros.
    const Bytes big = RandomBytes(5000, 2);
    Bytes file = WriteContainer([&](TCryptStream& c) { WriteSample(c, big); }, kPassword, kAllIds, true);
    // Replaces the first id of the cascade with one that no registered cipher has.
    file[1] = 8;  // an id this program lacks: a listing must still show the clear part
    auto reader = OpenContainer(file, SecureString(), true);
    EXPECT_EQ(reader->ReadString(true), kName);
    EXPECT_EQ(reader->ReadInt32(), 0);
    EXPECT_FALSE(reader->ReadBool());
    EXPECT_EQ(reader->ReadString(), "");
    EXPECT_EQ(reader->ReadBytes(), "");
    EXPECT_EQ(reader->ReadString(true), kDescription);
    reader->BeginReadBlock();
    EXPECT_EQ(reader->ReadString(), "");
    std::int32_t kept = -1;
    reader->EndReadBlock(kept);
    EXPECT_EQ(kept, 0);
    Bytes back(big.size(), 0xAA);
    reader->ReadData(back.data(), back.size());
    EXPECT_EQ(back, Bytes(big.size(), 0));
    EXPECT_EQ(reader->CipherList()[0], 8);

    // With the password the unknown id fails at the first read, even of a clear value.
    EXPECT_EQ(ErrorText([&] { OpenContainer(file, kPassword, true)->ReadString(true); }),
              "Encryption algorithm not found.");
}

// --- wrong password --------------------------------------------------------------------------

class WrongPassword : public CryptStreamTest {
protected:
    // One open by a database: its two cells, the fake clock, and the error of the first read.
    std::string Attempt(const Bytes& file, const SecureString& password, bool withCells = true,
                        std::int64_t sourceEnd = -1) {
        // One open: a single failing read whose error is returned; a sourceEnd of -1 leaves the
        // container's end unknown.
        auto reader = OpenContainer(file, password, true);
        if (withCells) reader->SetFailCells(&failTick, &failDelay);
        reader->SetSourceEnd(sourceEnd);
        const std::string first = ErrorText([&] { reader->ReadString(true); });
        // The failure sticks: a second read fails the same way without a second delay.
        const std::size_t sleeps = fake.clock.sleeps.size();
        EXPECT_EQ(ErrorText([&] { reader->ReadInt32(); }), first);
        EXPECT_EQ(fake.clock.sleeps.size(), sleeps);
        return first;
    }

    test::ScopedFakeClock fake;
    // The cells outlive each attempt, as a database keeps them: failTick holds the tick of the
    // last failure, failDelay its delay.
    std::uint32_t failTick = 0;
    std::int32_t failDelay = 0;
};

// A wrong password sleeps 1000, a second one soon after sleeps 2000; after the clock advances 3001
// ticks the delay is back at 1000.
TEST_F(WrongPassword, FailsAtTheFirstReadEvenOfAClearValueAndDelaysMore) {
    const Bytes file = WriteContainer([](TCryptStream& c) { WriteSample(c, Bytes(100, 1)); }, kPassword, kAllIds, true);
    EXPECT_EQ(Attempt(file, "wrong"), kInvalidPassword);
    EXPECT_EQ(Attempt(file, "wrong again"), kInvalidPassword);
    EXPECT_EQ(fake.clock.sleeps, (std::vector<std::uint32_t>{1000, 2000}));
    EXPECT_EQ(failTick, fake.clock.tick);

    fake.clock.Advance(3001);
    EXPECT_EQ(Attempt(file, "later"), kInvalidPassword);
    EXPECT_EQ(fake.clock.sleeps, (std::vector<std::uint32_t>{1000, 2000, 1000}));

    // Ticks wrap at 2^32: a failure "before" the wrap is still recent after it.
    failTick = 0xFFFFFF00u;
    fake.clock.tick = 0x100u;
    EXPECT_EQ(Attempt(file, "wrapped"), kInvalidPassword);
    EXPECT_EQ(fake.clock.sleeps.back(), 2000u);

    // The right password still opens.
    auto reader = OpenContainer(file, kPassword, true);
    EXPECT_EQ(reader->ReadString(true), kName);
}

// A database opened without the cells gets no delay, and an attachment (no clear part) gets none
// even with the cells set: no sleep is recorded at all.
TEST_F(WrongPassword, NoDelayWithoutTheCellsOrForAnAttachment) {
    const Bytes database = WriteContainer([](TCryptStream& c) { c.WriteString("x", true); }, kPassword, kAllIds, true);
    EXPECT_EQ(Attempt(database, "wrong", false), kInvalidPassword);

    const Bytes attachment = WriteContainer([](TCryptStream& c) { c.WriteData(Bytes(100000, 7).data(), 100000); },
                                            kPassword, kAllIds, false);
    auto reader = OpenContainer(attachment, "wrong", false);
    reader->SetFailCells(&failTick, &failDelay);
    char b[16];
    EXPECT_EQ(ErrorText([&] { reader->ReadData(b, sizeof b); }), kInvalidPassword);
    EXPECT_TRUE(fake.clock.sleeps.empty());
}

// The ways the main part can fail to inflate while the head is read. What only the key decides
// (the first bytes the inflater sees) reads as a wrong password with its delay; a stream that has
// inflated soundly for a while and then fails, the lengths stored below the ciphers (Lm, the first
// block's) and a file cut short are damage whatever the password, and say so at once.
struct HeadFailureCase {
    const char* name;
    std::function<Composed()> make;
    const char* expected = kInvalidPassword;
    // The end is passed as the file size; otherwise -1, as in Attempt's default.
    bool endKnown = false;  // the reader is told where the container ends (a database's is)
};

std::ostream& operator<<(std::ostream& os, const HeadFailureCase& c) {
    return os << c.name;
}

class HeadFailure : public WrongPassword, public ::testing::WithParamInterface<HeadFailureCase> {};

// The expected text must come with exactly one 1000-tick sleep when it is the wrong-password text,
// and with no sleep otherwise.
TEST_P(HeadFailure, OnlyWhatTheKeyDecidesReadsAsWrongPassword) {
    const Composed c = GetParam().make();
    const std::string expected = GetParam().expected;
    EXPECT_EQ(Attempt(c.file, kPassword, true, GetParam().endKnown ? static_cast<std::int64_t>(c.file.size()) : -1),
              expected);
    EXPECT_EQ(fake.clock.sleeps,
              expected == kInvalidPassword ? std::vector<std::uint32_t>{1000} : std::vector<std::uint32_t>{});
}

// 1000 compressible bytes; Compose calls with an Lm of 1000 match it exactly.
const Bytes kMainPlain = Compressible(1000);

// Builds a zlib stream that needs a preset dictionary, by deflating kMainPlain after
// deflateSetDictionary into a 4000-byte buffer with Z_FINISH; the reader cannot inflate it without
// that dictionary.
Bytes DictionaryStream() {
    const std::string dictionary = "a preset dictionary";
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
    Bytes in = kMainPlain, out(4000);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Writes `length` XORed with FirstBlockMask into the first-block length, so the reader unmasks it
// to exactly `length`.
Composed WithFramingLength(std::int32_t length) {
    Composed c = Compose(Text("name"), OracleCompress(kMainPlain), 1000);
    PutLe32(c.file, c.framingAt, static_cast<std::int32_t>(static_cast<std::uint32_t>(length) ^ FirstBlockMask));
    return c;
}

// 8176 is 16 short of the 8192-byte block; 65536 is accepted but the file holds fewer bytes (read
// error); 65537 and -16 are refused as damage. Lm 1001 and 999 miss the 1000 bytes the stream
// inflates to.
INSTANTIATE_TEST_SUITE_P(
    Ways, HeadFailure,
    ::testing::Values(
        HeadFailureCase{"WrongKey", [] { return Compose(Text("name"), OracleCompress(kMainPlain), 1000, "other"); }},
        HeadFailureCase{"DataError", [] { return Compose(Text("name"), RandomBytes(3000, 4), 1000); }},
        HeadFailureCase{"EndsEarly", [] { return Compose(Text("name"), OracleCompress(kMainPlain), 1001); },
                        kDamaged},
        HeadFailureCase{"RunsOnPastLm", [] { return Compose(Text("name"), OracleCompress(kMainPlain), 999); },
                        kDamaged},
        // 500 sound bytes of the stream, then the first block's random padding.
        HeadFailureCase{"NeverEnds",
                        [] {
                            const Bytes z = OracleCompress(Compressible(100000));
                            return Compose(Text("name"), Bytes(z.begin(), z.begin() + 500), 100000);
                        },
                        kDamaged},
        HeadFailureCase{"WrongKeyWithTheEndKnown",
                        [] { return Compose(Text("name"), OracleCompress(kMainPlain), 1000, "other"); },
                        kInvalidPassword, true},
        // A first block length changed to another one in range deciphers to noise, as a wrong key
        // does; only where the container ends tells the two apart.
        HeadFailureCase{"FramingLengthInRangeButShort", [] { return WithFramingLength(8176); }},
        HeadFailureCase{"FramingLengthShortOfTheKnownEnd", [] { return WithFramingLength(8176); }, kDamaged, true},
        HeadFailureCase{"AsksForDictionary", [] { return Compose(Text("name"), DictionaryStream(), 1000); }},
        HeadFailureCase{"FramingLengthOutOfRange", [] { return WithFramingLength(65537); }, kDamaged},
        HeadFailureCase{"FramingLengthNegative", [] { return WithFramingLength(-16); }, kDamaged},
        HeadFailureCase{"ShortFirstBlock", [] { return WithFramingLength(65536); }, kReadError}),
    [](const auto& param) { return std::string(param.param.name); });

// A container read as it goes (an attachment's) checks the end of its zlib stream, Adler-32
// included, when its last byte is read: damage never reads back as other content.
TEST_F(CryptStreamTest, ReadingToTheEndChecksTheStreamEnd) {
    // A zlib stream ends with its Adler-32 checksum, so flipping the low bit of the last byte
    // damages only that check.
    const Bytes stream = OracleCompress(kMainPlain);
    Bytes badAdler = stream;
    badAdler.back() ^= 0x01;
    struct Case {
        const char* name;
        Bytes stream;
        std::int32_t length;
        const char* expected;  // nullptr: reads back
    } cases[] = {
        {"Intact", stream, 1000, nullptr},
        // The whole stream has inflated: only damage fails there, never a wrong key.
        {"FlippedAdler", badAdler, 1000, kDamaged},
        {"RunsOnPastLm", stream, 999, kDamaged},
        {"EndsEarly", stream, 1001, kDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A container without a clear part, read as an attachment is.
        const Composed composed = Compose(std::nullopt, c.stream, c.length);
        auto reader = OpenContainer(composed.file, kPassword, false);
        Bytes back(static_cast<std::size_t>(c.length));
        // Everything before the last byte reads as stored; the check comes with the last one.
        reader->ReadData(back.data(), back.size() - 1);
        const std::string error = ErrorText([&] { reader->ReadData(&back.back(), 1); });
        if (c.expected == nullptr) {
            EXPECT_EQ(error, "(no exception)");
            EXPECT_EQ(back, kMainPlain);
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }
}

TEST_F(CryptStreamTest, ComposedContainerReadsBack) {
    // The composer itself is sound: with nothing bent, its container opens.
    const Composed c = Compose(Text("name"), OracleCompress(kMainPlain), 1000);
    // The composed container with nothing changed must open; this keeps the crafted cases from
    // passing just because Compose itself is broken.
    auto reader = OpenContainer(c.file, kPassword, true);
    Bytes back(1000);
    reader->ReadData(back.data(), back.size());
    EXPECT_EQ(back, kMainPlain);
    char clear[4];
    // The third argument reads from the clear part, here after all of the main part was read.
    reader->ReadData(clear, 4, true);
    EXPECT_EQ(std::string(clear, 4), "name");
}

// --- damaged and crafted lengths -------------------------------------------------------------

struct DamageCase {
    const char* name;
    std::function<Bytes()> file;
    bool withPassword;
    std::function<void(TCryptStream&)> read;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) {
    return os << c.name;
}

class DamagedLengths : public CryptStreamTest, public ::testing::WithParamInterface<DamageCase> {};

// The probe watches the open and the failing read; where allocator hooks exist, no allocation may
// reach 4 MiB, so a crafted length is never used to size a buffer before it is checked.
TEST_P(DamagedLengths, GiveAClearErrorWithoutLargeAllocations) {
    const DamageCase& c = GetParam();
    const Bytes file = c.file();
    std::string error;
    std::size_t largest = 0;
    {
        LargestAllocation probe;
        auto reader = OpenContainer(file, c.withPassword ? kPassword : SecureString(), true);
        error = ErrorText([&] { c.read(*reader); });
        largest = probe.Largest();
    }
    EXPECT_EQ(error, c.expected);
    if (LargestAllocation::Available()) {
        EXPECT_LT(largest, kLargeAllocation);
    }
}

TEST(LargestAllocationProbe, SeesALargeBlock) {
    // The probe must not be blind, or the table above would pass vacuously.
    if (!LargestAllocation::Available()) GTEST_SKIP() << "no allocator hooks in this build";
    // Allocates 8 MiB and writes one byte through a volatile pointer, so the allocation is
    // actually made and must show in the probe.
    LargestAllocation probe;
    auto block = std::make_unique<char[]>(2 * kLargeAllocation);
    static_cast<volatile char*>(block.get())[kLargeAllocation] = 1;
    EXPECT_GE(probe.Largest(), 2 * kLargeAllocation);
}

// A container whose clear part holds clearPlain and whose main part is a single zero byte with Lm
// 1.
Bytes ClearWith(const Bytes& clearPlain) {
    return Compose(clearPlain, OracleCompress(Bytes{0}), 1).file;
}

// A container whose main part holds mainPlain with a matching Lm, after a one-byte clear part.
Bytes MainWith(const Bytes& mainPlain) {
    return Compose(Text("n"), OracleCompress(mainPlain), static_cast<std::int32_t>(mainPlain.size())).file;
}

Bytes WithLc(std::int32_t lc) {
    Bytes f = ClearWith(Text("name"));
    // Offset 2 is the clear part's stored length, right after the count byte and the one id.
    PutLe32(f, 2, lc);
    return f;
}

Bytes WithLm(std::int32_t lm) {
    Composed c = Compose(Text("name"), OracleCompress(kMainPlain), 1000);
    PutLe32(c.file, c.lengthAt, lm);
    return c.file;
}

const auto kReadClearString = [](TCryptStream& c) { c.ReadString(true); };
const auto kReadString = [](TCryptStream& c) { c.ReadString(); };
const auto kEndBlock = [](TCryptStream& c) {
    c.BeginReadBlock();
    std::int32_t kept = 0;
    c.EndReadBlock(kept);
};

// Negative, huge and merely wrong lengths all read as damage, but a huge Skip, a cut clear part
// and an empty file are plain read errors.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedLengths,
    ::testing::Values(DamageCase{"HugeLc", [] { return WithLc(0x7FFFFFFF); }, false, kReadClearString, kDamaged},
                      DamageCase{"NegativeLc", [] { return WithLc(-1); }, false, kReadClearString, kDamaged},
                      DamageCase{"LcBeyondTheStream", [] { return WithLc(100); }, false, kReadClearString, kDamaged},
                      DamageCase{"LcShortOfTheStream", [] { return WithLc(2); }, false, kReadClearString, kDamaged},
                      DamageCase{"HugeLm", [] { return WithLm(0x7FFFFFFF); }, true, kReadClearString, kDamaged},
                      DamageCase{"NegativeLm", [] { return WithLm(-1000); }, true, kReadClearString, kDamaged},
                      // Within the inflate ratio of the bytes present, far past what they hold.
                      DamageCase{"LmFarPastTheData", [] { return WithLm(4000000); }, true, kReadClearString, kDamaged},
                      DamageCase{"HugeClearString",
                                 [] {
                                     return ClearWith(Cat({Le32(0x7FFFFFF0), Text("abc")}));
                                 },
                                 false, kReadClearString, kDamaged},
                      DamageCase{"ClearStringLongerThanLeft",
                                 [] {
                                     return ClearWith(Cat({Le32(4), Text("abc")}));
                                 },
                                 false, kReadClearString, kDamaged},
                      DamageCase{"HugeMainString",
                                 [] {
                                     return MainWith(Cat({Le32(0x7FFFFFF0), Text("abc")}));
                                 },
                                 true, kReadString, kDamaged},
                      DamageCase{"MainStringLongerThanLeft",
                                 [] {
                                     return MainWith(Cat({Le32(4), Text("abc")}));
                                 },
                                 true, kReadString, kDamaged},
                      DamageCase{"HugeKeptValue",
                                 [] {
                                     return MainWith(Cat({{1, 9}, Le32(0x7FFFFFF0), Text("abc")}));
                                 },
                                 true, kEndBlock, kDamaged},
                      DamageCase{"NegativeKeptValue",
                                 [] {
                                     return MainWith(Cat({{1, 9}, Le32(-2), Text("abc")}));
                                 },
                                 true, kEndBlock, kDamaged},
                      DamageCase{"HugeKeptString",
                                 [] {
                                     return MainWith(Cat({{1, 8}, Le32(0x40000000)}));
                                 },
                                 true, kEndBlock, kDamaged},
                      DamageCase{"HugeSkip", [] { return MainWith(Bytes(10, 0)); }, true,
                                 [](TCryptStream& c) { c.Skip(0x7FFFFFFF); }, kReadError},
                      DamageCase{"TruncatedClearPart",
                                 [] {
                                     const Bytes f = ClearWith(Compressible(50000));
                                     return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2));
                                 },
                                 false, kReadClearString, kReadError},
                      DamageCase{"EmptyFile", [] { return Bytes(); }, false, kReadClearString, kReadError}),
    [](const auto& param) { return std::string(param.param.name); });

// A value read into its place replaces what the place held, whatever its length, and an empty
// or ended one empties it; a stored length past the data is refused and leaves it empty.
TEST_F(CryptStreamTest, BytesReadIntoAPlaceReplaceWhatItHeld) {
    // The place starts with 100 bytes of 0xAA, so a value read into it must replace them, not
    // overwrite only a prefix.
    const std::string value("\0abc\xff", 5);
    const Bytes file = WriteContainer(
        [&](TCryptStream& c) {
            c.WriteBytes(value);
            c.WriteBytes("");
            c.BeginWriteBlock();
            c.WriteBytes("in a block");
            c.EndWriteBlock(0);
        },
        kPassword, "\x13", true);
    auto reader = OpenContainer(file, kPassword, true);
    SecureBytes place(100, 0xAA);
    reader->ReadBytesInto(place);
    EXPECT_EQ(std::string(place.begin(), place.end()), value);
    reader->ReadBytesInto(place);
    EXPECT_TRUE(place.empty());
    reader->BeginReadBlock();
    reader->ReadBytesInto(place);
    EXPECT_EQ(std::string(place.begin(), place.end()), "in a block");
    reader->ReadBytesInto(place);
    EXPECT_TRUE(place.empty()) << "past the end of the block";

    // The stored length 4 exceeds the three bytes that follow, so the read is refused and the
    // place is left empty rather than partly filled.
    auto damaged = OpenContainer(MainWith(Cat({Le32(4), Text("abc")})), kPassword, true);
    place.assign(3, 0xAA);
    EXPECT_EQ(ErrorText([&] { damaged->ReadBytesInto(place); }), kDamaged);
    EXPECT_TRUE(place.empty());
}

TEST_F(CryptStreamTest, NegativeStringLengthReadsAsEmpty) {
    // Stored lengths of 0 or less are empty strings; the value after them is read as usual.
    auto reader = OpenContainer(MainWith(Cat({Le32(-5), Le32(77)})), kPassword, true);
    EXPECT_EQ(reader->ReadString(), "");
    EXPECT_EQ(reader->ReadInt32(), 77);
}

// --- typed values and blocks -----------------------------------------------------------------

// What a newer writer appends to a block after the string this program knows: every fixed type,
// a variable value and a further string.
const Bytes kNewerValues = Cat({{5, 1, 2, 3, 4},
                                {3, 9},
                                {4, 7, 7},
                                {6, 1, 2, 3, 4, 5, 6, 7, 8},
                                {7, 8, 7, 6, 5, 4, 3, 2, 1},
                                {9},
                                Le32(3),
                                Text("var"),
                                {8},
                                Le32(5),
                                Text("added")});

// A reader with a block store appends the unread values of a block to the store behind the bytes
// already there, as a four-byte length and the raw bytes, and reports a non-zero kept value;
// writing with that value puts them back.
TEST_F(CryptStreamTest, ValuesOfANewerWriterSurviveReadAndWriteByteForByte) {
    const Bytes newer = WriteContainer(
        [](TCryptStream& c) {
            c.BeginWriteBlock();
            c.WriteString("known");
            c.WriteData(kNewerValues.data(), kNewerValues.size(), false, true);
            c.EndWriteBlock(0);
            c.WriteInt32(77);
        },
        kPassword, kAllIds, true);

    TMemoryStream store;
    // Three bytes already in the store, so the new entry must be appended after them rather than
    // at offset 0.
    store.WriteBuffer("xyz", 3);  // an earlier entry's bytes: the new entry starts behind them
    auto reader = OpenContainer(newer, kPassword, true);
    reader->SetBlockStore(&store);
    reader->BeginReadBlock();
    EXPECT_EQ(reader->ReadString(), "known");
    std::int32_t kept = 0;
    reader->EndReadBlock(kept);
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(reader->ReadInt32(), 77);
    EXPECT_EQ(Bytes(store.Memory() + 3, store.Memory() + store.Size()),
              Cat({Le32(static_cast<std::int32_t>(kNewerValues.size())), kNewerValues}));

    const Bytes saved = WriteContainer(
        [&](TCryptStream& c) {
            c.SetBlockStore(&store);
            c.BeginWriteBlock();
            c.WriteString("known");
            c.EndWriteBlock(kept);
            c.WriteInt32(77);
        },
        kPassword, kAllIds, true);
    // The main part expected byte for byte: the block with the known string, the kept values
    // restored right after it, its end, then the 77.
    const Bytes expected = Cat({{1, 8}, Le32(5), Text("known"), kNewerValues, {2}, Le32(77)});
    auto again = OpenContainer(saved, kPassword, true);
    Bytes plain(expected.size());
    again->ReadData(plain.data(), plain.size());
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(ErrorText([&] { again->ReadByte(); }), kReadError);
}

// An empty block: strings and bytes read at its end marker come back empty without consuming
// anything, EndReadBlock reports 0, and the Int32 after the block reads normally.
TEST_F(CryptStreamTest, EndMarkerWhereAStringIsExpectedGivesEmptyStrings) {
    const Bytes file = WriteContainer(
        [](TCryptStream& c) {
            c.BeginWriteBlock();
            c.EndWriteBlock(0);
            c.WriteInt32(5);
        },
        kPassword, "\x19", false);
    auto reader = OpenContainer(file, kPassword, false);
    reader->BeginReadBlock();
    EXPECT_EQ(reader->ReadString(), "");
    EXPECT_EQ(reader->ReadBytes(), "");  // nothing more is read once the block has ended
    std::int32_t kept = -1;
    reader->EndReadBlock(kept);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(reader->ReadInt32(), 5);
}

// Blocks work in the clear part too and are read without a password; the store receives the same
// four-byte length plus the kept bytes.
TEST_F(CryptStreamTest, ClearPartCarriesTypedBlocksToo) {
    TMemoryStream store;
    const Bytes file = WriteContainer(
        [](TCryptStream& c) {
            c.BeginWriteBlock(true);
            c.WriteString("clear", true);
            c.WriteData(kNewerValues.data(), kNewerValues.size(), true, true);
            c.EndWriteBlock(0, true);
        },
        kPassword, "\x06", true);
    auto reader = OpenContainer(file, SecureString(), true);
    reader->SetBlockStore(&store);
    reader->BeginReadBlock(true);
    EXPECT_EQ(reader->ReadString(true), "clear");
    std::int32_t kept = 0;
    reader->EndReadBlock(kept, true);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(store.Size(), static_cast<std::int64_t>(4 + kNewerValues.size()));
}

// --- every error text ------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::function<void()> action;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.name;
}

class ErrorTexts : public CryptStreamTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorTexts, AreExact) {
    EXPECT_EQ(ErrorText(GetParam().action), GetParam().expected);
}

// Opens a container whose main part is mainPlain, enters a block and runs inBlock, whose failure
// is the case under test.
void ReadBlockOf(const Bytes& mainPlain, const std::function<void(TCryptStream&)>& inBlock) {
    auto reader = OpenContainer(MainWith(mainPlain), kPassword, true);
    reader->BeginReadBlock();
    inBlock(*reader);
}

// If constructing or writing throws, nothing may have reached the sink; the exception is rethrown
// so the case can still compare its text.
void WriteToNowhere(const std::string& ids, const std::function<void(TCryptStream&)>& body) {
    TMemoryStream sink;
    try {
        TCryptStream c(sink, kPassword, ids, true);
        body(c);
    } catch (...) {
        // Refused before anything reached the file.
        EXPECT_EQ(sink.Size(), 0);
        throw;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTexts,
    ::testing::Values(
        ErrorCase{"NoCiphers",
                  [] {
                      // An id count of 0 in the head.
                      OpenContainer(Bytes{0, 5, 5}, kPassword, false)->ReadByte();
                  },
                  "No encryption algorithms in source stream."},
        ErrorCase{"UnknownCipherOnRead",
                  [] {
                      // One id (8) that no registered cipher has.
                      OpenContainer(Bytes{1, 8, 0, 0, 0, 0}, kPassword, false)->ReadByte();
                  },
                  "Encryption algorithm not found."},
        ErrorCase{"UnknownCipherOnWrite", [] { WriteToNowhere("\x05\x08", [](TCryptStream& c) { c.WriteByte(1); }); },
                  "Encryption algorithm not found."},
        ErrorCase{"EmptyCipherList", [] { WriteToNowhere("", [](TCryptStream& c) { c.WriteString("x", true); }); },
                  "No encryption algorithms to write with."},
        ErrorCase{"TooManyCiphers",
                  [] { WriteToNowhere(std::string(256, '\x13'), [](TCryptStream& c) { c.WriteByte(1); }); },
                  "Too many encryption algorithms."},
        ErrorCase{
            "WrongPassword",
            [] { OpenContainer(Compose(Text("n"), OracleCompress(kMainPlain), 1000).file, "x", true)->ReadByte(true); },
            kInvalidPassword},
        ErrorCase{"DirectWriteInBlock",
                  [] {
                      TMemoryStream sink;
                      // Only typed values are allowed inside a block; a direct Int32 write there
                      // is refused.
                      TCryptStream c(sink, kPassword, "\x13", false);
                      c.BeginWriteBlock();
                      c.WriteInt32(1);
                  },
                  "Direct buffer operation while in block."},
        ErrorCase{"DirectReadInBlock",
                  [] {
                      ReadBlockOf(Bytes{1, 2}, [](TCryptStream& c) { c.ReadInt32(); });
                  },
                  "Direct buffer operation while in block."},
        ErrorCase{"InvalidDataType",
                  [] {
                      ReadBlockOf(Bytes{1, 10}, [](TCryptStream& c) { c.ReadString(); });
                  },
                  "Invalid data type."},
        ErrorCase{"UnexpectedType",
                  [] {
                      ReadBlockOf(Bytes{1, 5, 0, 0, 0, 0}, [](TCryptStream& c) { c.ReadString(); });
                  },
                  "Unexpected type 5. Expected: 8."},
        ErrorCase{"UnexpectedBeginBlock",
                  [] {
                      ReadBlockOf(Bytes{1, 3, 0, 1, 2}, [](TCryptStream& c) {
                          std::int32_t kept = 0;
                          c.EndReadBlock(kept);
                      });
                  },
                  "Unexpected begin block."},
        ErrorCase{"SeekOffset",
                  [] {
                      TMemoryStream raw;
                      // A framing stream only seeks with an offset of 0; any other offset throws.
                      TCipherBufferStream framing(raw, raw, 0);
                      framing.Seek(5, TSeekOrigin::soCurrent);
                  },
                  "Seek offset must be 0."},
        ErrorCase{"OutOfMemory", [] { TStdMemoryStream().SetSize(INT64_MAX); },
                  "Out of memory while expanding memory stream"},
        ErrorCase{"Damaged", [] { OpenContainer(WithLc(-1), SecureString(), true)->ReadByte(true); }, kDamaged},
        ErrorCase{"Truncated",
                  [] {
                      // The count and id are present but only two of the four bytes of the clear
                      // length follow, so the head read runs out.
                      OpenContainer(Bytes{1, 5, 4, 0}, SecureString(), true)->ReadByte(true);
                  },
                  kReadError}),
    [](const auto& param) { return std::string(param.param.name); });

// --- keys --------------------------------------------------------------------------------------

/// Records the key it is given; its largest key size is whatever the test sets.
class KeyRecorder final : public TCrypto_cipher {
public:
    // A fake cipher whose largest key size is chosen per case; it encrypts nothing and only
    // records the key it is loaded with.
    explicit KeyRecorder(std::int32_t keyBitsMax) : m_class{200, "KeyRecorder", keyBitsMax, nullptr, nullptr} {}
    const TCrypto_cipherclass& ClassRef() const override { return m_class; }
    // Calls the base LoadKey first, then records the first sizeBits / 8 key bytes.
    void LoadKey(const void* key, std::uint32_t sizeBits, const void* iv) override {
        TCrypto_cipher::LoadKey(key, sizeBits, iv);
        const auto* bytes = static_cast<const std::uint8_t*>(key);
        recorded.assign(bytes, bytes + sizeBits / 8);
    }
    void Restart() override {}
    void EncryptBuffer(const void*, void*, std::uint32_t) override {}
    void DecryptBuffer(const void*, void*, std::uint32_t) override {}

    Bytes recorded;

private:
    TCrypto_cipherclass m_class;
};

// Computes a reference digest with OpenSSL by algorithm name and trims the buffer to the digest's
// actual size.
Bytes OpenSslDigest(const char* name, std::string_view text) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_get_digestbyname(name), nullptr), 1);
    out.resize(size);
    return out;
}

// The digest changes at 160, 256, 384 and 512 bits of largest key, and the key is that digest cut
// to keyBitsMax / 8 bytes. For example 255 bits take SHA1's 20 bytes, min(20, 31) = 20, and 2048
// bits take SHA512's 64.
TEST_F(CryptStreamTest, InitCipherPicksTheDigestByTheLargestKey) {
    struct Case {
        std::int32_t keyBitsMax;
        const char* digest;
    };
    const Case cases[] = {{128, "MD5"},    {159, "MD5"},    {160, "SHA1"},   {255, "SHA1"},   {256, "SHA256"},
                          {383, "SHA256"}, {384, "SHA384"}, {511, "SHA384"}, {512, "SHA512"}, {2048, "SHA512"}};
    TMemoryStream unused;
    // A container with no password and no ids, used only to call InitCipher.
    TCryptStream container(unused, SecureString(), std::string(), false);
    container.SetUtf8(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyBitsMax);
        KeyRecorder cipher(c.keyBitsMax);
        container.InitCipher(cipher, kPassword);
        const Bytes digest = OpenSslDigest(c.digest, kPassword.View());
        const std::size_t keyBytes = std::min<std::size_t>(digest.size(), static_cast<std::size_t>(c.keyBitsMax) / 8);
        EXPECT_EQ(cipher.recorded, Bytes(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(keyBytes)));
    }
}

// --- the cascade, taken apart by hand --------------------------------------------------------

// Deciphers a one-block main part layer by layer in the given order, each layer in calls of
// 8192 bytes, undoes the scramble and inflates with zlib itself.
std::optional<Bytes> DecipherByHand(Bytes block, const std::string& order, std::int32_t plainLength) {
    for (const char id : order) {
        const auto cipher = KeyedByHand(static_cast<std::uint8_t>(id), kPassword);
        for (std::size_t at = 0; at < block.size(); at += 8192) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(8192, block.size() - at));
            cipher->DecryptBuffer(block.data() + at, block.data() + at, n);
        }
    }
    ScrambleFirstBlock(block.data(), block.size());
    Bytes plain(static_cast<std::size_t>(plainLength));
    uLongf plainSize = static_cast<uLongf>(plain.size());
    uLong used = static_cast<uLong>(block.size());
    if (uncompress2(plain.data(), &plainSize, block.data(), &used) != Z_OK) return std::nullopt;
    plain.resize(plainSize);
    return plain;
}

TEST_F(CryptStreamTest, CascadeEnciphersWithTheFirstIdFirstAndTheLastIdLast) {
    ASSERT_EQ(DefaultCipherList(), kAllIds);  // the cascade of a new database, in registry order
    const Bytes plain = Compressible(60000);
    const Bytes file =
        WriteContainer([&](TCryptStream& c) { c.WriteData(plain.data(), plain.size()); }, kPassword, kAllIds, false);
    // Eight ids put Lm at offset 9 (1 + 8), the masked first-block length at 13 and the block from
    // 17.
    ASSERT_EQ(file[0], 8);
    const std::int32_t lm = ReadLe32(file, 9);
    const std::uint32_t firstBlock = static_cast<std::uint32_t>(ReadLe32(file, 13)) ^ FirstBlockMask;
    EXPECT_EQ(lm, static_cast<std::int32_t>(plain.size()));
    ASSERT_EQ(file.size(), 17u + firstBlock);  // the compressed text fits one block
    const Bytes block(file.begin() + 17, file.end());

    // Reading peels the last id's cipher (6, Twofish) first and the first id's (5, Blowfish) last.
    const std::string peelOrder(kAllIds.rbegin(), kAllIds.rend());
    // Peeling in reverse id order restores the plain text, while peeling in list order does not
    // inflate, so the writer applies the first id's cipher first.
    EXPECT_EQ(DecipherByHand(block, peelOrder, lm), plain);
    EXPECT_EQ(DecipherByHand(block, kAllIds, lm), std::nullopt);
}

}  // namespace
}  // namespace qv
