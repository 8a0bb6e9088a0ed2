// The encrypted container stream.
#include "database/CryptStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/Clock.h"
#include "base/Format.h"
#include "crypto/CryptoMd5.h"
#include "crypto/CryptoSha1.h"
#include "crypto/CryptoSha256.h"
#include "crypto/CryptoSha512.h"
#include "database/ContainerThreads.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreams.h"
#include "database/ZlibStreams.h"

namespace qv {

namespace {

namespace pwd = res::pwdbase;

// Type bytes of typed values.
constexpr std::uint8_t kTypeNone = 0;
constexpr std::uint8_t kTypeBeginBlock = 1;
constexpr std::uint8_t kTypeEndBlock = 2;
constexpr std::uint8_t kTypeString = 8;
constexpr std::uint8_t kTypeVariable = 9;
constexpr std::uint8_t kTypeMax = 9;

// Payload sizes of the fixed-size types 3 to 7.
constexpr std::size_t FixedPayload(std::uint8_t type) {
    switch (type) {
        case 3:
            return 1;
        case 4:
            return 2;
        case 5:
            return 4;
        default:
            return 8;
    }
}

// Deflate cannot expand by more than this ratio (a 258-byte match in two bits); a stored
// length beyond it times the bytes left cannot be true, so it is refused before any work.
constexpr std::int64_t kMaxInflateRatio = 1032;

constexpr std::size_t kCopyChunk = 65536;
// The main part moves up behind the clear part in pieces of this size.
constexpr std::int64_t kMoveChunk = std::int64_t{1} << 20;

// The main part's buffer is taken at once for its stored length, which a forged file may
// overstate: at most this many times the bytes left in the source, and never more than the
// absolute bound. A true length above either grows the buffer from there as it arrives.
constexpr std::int64_t kMaxReserveRatio = 16;
constexpr std::int64_t kMaxReserve = std::int64_t{256} << 20;

// A zlib error once the inflater has taken this many bytes of the main part's stream is damage,
// not a wrong key. A wrong key deciphers to random bytes: they pass zlib's two-byte header check
// once in 2048, and of those random streams about 2 in 10,000 go on for 64 bytes before zlib
// refuses them (measured over 2 million), so a wrong password reads as damage about once in ten
// million tries. Damage can only hide as a wrong password in the stream's first 64 bytes: the
// ciphers spread a changed byte over a few blocks, so a byte changed in the last 100 or so of
// the first block (whose bytes are stored reversed) can read as a wrong password.
constexpr std::uint64_t kKeyShownAfter = 64;

// Wrong-password delay: a failure within this many ms of the previous one waits one second more.
constexpr std::uint32_t kFailWindowMs = 3000;
constexpr std::int32_t kFailStepMs = 1000;

std::array<std::uint8_t, 4> EncodeInt32(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

std::int32_t DecodeInt32(const std::uint8_t* b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                     (static_cast<std::uint32_t>(b[2]) << 16) |
                                     (static_cast<std::uint32_t>(b[3]) << 24));
}

std::int32_t ReadRawInt32(TStream& stream) {
    std::uint8_t b[4];
    stream.ReadBuffer(b, sizeof b);
    return DecodeInt32(b);
}

void WriteRawInt32(TStream& stream, std::int32_t value) {
    const auto b = EncodeInt32(value);
    stream.WriteBuffer(b.data(), b.size());
}

std::int64_t BytesLeftIn(TStream& stream) {
    const std::int64_t position = stream.Position();
    return std::max<std::int64_t>(0, stream.Size() - position);
}

enum class TInflateResult { Ok, EndedEarly, TooLong, SourceEnded, BadData, ReadError };

// Inflates exactly expected bytes into dest and then requires the zlib stream to end there,
// which also checks its Adler-32 and, with a giving-back inflater, leaves the source right after
// the stream. dest grows as data arrives; what its owner reserved up front is its own choice.
// With mapReadErrors, a platform read error below the inflater is a result, not an exception.
TInflateResult InflateExactly(TZDecompressionStream& unzip, TStream& dest, std::int64_t expected, bool mapReadErrors) {
    SecureBytes chunk(kCopyChunk);
    auto read = [&](std::size_t want, std::size_t& got) -> TInflateResult {
        try {
            got = unzip.Read(chunk.data(), want);
        } catch (const EZDecompressionError&) {
            return TInflateResult::BadData;
        } catch (const EStreamError&) {
            if (!mapReadErrors) throw;
            return TInflateResult::ReadError;
        }
        return TInflateResult::Ok;
    };
    std::int64_t done = 0;
    while (done < expected) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(expected - done, kCopyChunk));
        std::size_t got = 0;
        if (const TInflateResult r = read(want, got); r != TInflateResult::Ok) return r;
        if (got > 0) dest.WriteBuffer(chunk.data(), got);
        done += static_cast<std::int64_t>(got);
        if (got < want) return unzip.Ended() ? TInflateResult::EndedEarly : TInflateResult::SourceEnded;
    }
    std::size_t extra = 0;
    if (const TInflateResult r = read(1, extra); r != TInflateResult::Ok) return r;
    if (extra != 0) return TInflateResult::TooLong;
    return unzip.Ended() ? TInflateResult::Ok : TInflateResult::SourceEnded;
}

}  // namespace

TCryptStream::TCryptStream(TStream& source, const SecureString& password, std::string cipherList, bool hasClearPart)
    : m_source(source), m_hasClearPart(hasClearPart), m_cipherList(std::move(cipherList)), m_password(password) {}

TCryptStream::TCryptStream(std::unique_ptr<TStream> source, const SecureString& password, std::string cipherList,
                           bool hasClearPart)
    : m_ownedSource(std::move(source)),
      m_source(*m_ownedSource),
      m_hasClearPart(hasClearPart),
      m_cipherList(std::move(cipherList)),
      m_password(password) {}

TCryptStream::~TCryptStream() = default;

// ---------------------------------------------------------------------------------------------
// Keys and the chain

void TCryptStream::InitCipher(TCrypto_cipher& cipher, const SecureString& password) const {
    std::string phrase = Utf8ToStoredText(password.View(), m_utf8);
    const std::int32_t bits = cipher.MaxKeySize();
    TCrypto_hashref digest = &TCrypto_sha512::Class;
    if (bits < 160) {
        digest = &TCrypto_md5::Class;
    } else if (bits < 256) {
        digest = &TCrypto_sha1::Class;
    } else if (bits < 384) {
        digest = &TCrypto_sha256::Class;
    } else if (bits < 512) {
        digest = &TCrypto_sha384::Class;
    }
    try {
        cipher.LoadKeyFromPhrase(phrase, digest);
    } catch (...) {
        SecureWipe(phrase.data(), phrase.size());
        throw;
    }
    SecureWipe(phrase.data(), phrase.size());
}

std::unique_ptr<TStream> TCryptStream::BuildChain(TStream& bottom, std::vector<TCipherLayer>& layers) {
    // Built from the bottom up, so data written passes the first id's cipher first.
    std::unique_ptr<TStream> chain;
    layers.assign(m_cipherList.size(), TCipherLayer{});
    std::size_t layer = m_cipherList.size();
    for (auto id = m_cipherList.rbegin(); id != m_cipherList.rend(); ++id) {
        const TCipherRegEntry& entry = FindCipherById(static_cast<std::uint8_t>(*id));
        std::unique_ptr<TCrypto_cipher> cipher = entry.Class->Create();
        InitCipher(*cipher, m_password);
        --layer;
        layers[layer].Cipher = cipher.get();
        // Called only while the container builds its pipeline, on its own thread.
        layers[layer].Spawn = [this, type = entry.Class] {
            std::unique_ptr<TCrypto_cipher> another = type->Create();
            InitCipher(*another, m_password);
            return another;
        };
        chain = chain ? std::make_unique<TCipherStream>(std::move(chain), std::move(cipher))
                      : std::make_unique<TCipherStream>(bottom, std::move(cipher));
    }
    return chain;
}

// ---------------------------------------------------------------------------------------------
// Writing

void TCryptStream::WriteHead() {
    // Everything that can be refused is checked before the first byte reaches Source.
    if (m_cipherList.empty()) throw Exception(pwd::sEmptyCipherList);
    if (m_cipherList.size() > 255) throw Exception(pwd::sTooManyCiphers);
    // Without a clear part the main part goes straight to Source after a placeholder for Lm.
    // Behind one, whose stored size is known only at the end, the main part goes to a file where
    // it comes and is moved up behind the clear part at the end (MoveUp), so that a large part
    // never lies in memory whole; to any other stream it waits in memory.
    if (m_hasClearPart) {
        m_clearBuffer = std::make_unique<TStdMemoryStream>();
        if (dynamic_cast<TFileStream*>(&m_source) == nullptr) m_mainBlocks = std::make_unique<TBlockListStream>();
    }
    TStream& dest = m_mainBlocks ? static_cast<TStream&>(*m_mainBlocks) : m_source;
    std::vector<TCipherLayer> layers;
    std::unique_ptr<TStream> ciphers = BuildChain(dest, layers);

    m_writing = true;
    const auto count = static_cast<std::uint8_t>(m_cipherList.size());
    m_source.WriteBuffer(&count, 1);
    m_source.WriteBuffer(m_cipherList.data(), m_cipherList.size());
    if (!m_hasClearPart) {
        m_headPos = dest.Position();
        WriteRawInt32(dest, 0);
    } else if (!m_mainBlocks) {
        m_headPos = m_source.Position();
    }
    m_chain = std::make_unique<TCipherBufferStream>(std::move(ciphers), dest, m_minFirstBlock);
    m_chain->EnablePipeline(std::move(layers), ContainerThreads(), -1);
    // The main part is the bulk of a save: compressed on the machine's cores. The clear part
    // below holds a name and a description, too short to gain from threads.
    m_zip = std::make_unique<TZCompressionStream>(*m_chain, static_cast<unsigned>(ContainerThreads()));
}

void TCryptStream::WriteData(const void* buffer, std::size_t count, bool clear, bool raw) {
    if (m_inBlock && !raw) throw Exception(pwd::sDirectBufferInBlock);
    if (m_finished || m_headRead) throw EStreamError(res::stream::sWriteError);
    if (!m_writing) WriteHead();
    if (clear && m_hasClearPart) {
        // Lc is stored as a signed 32-bit length.
        if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - m_clearBuffer->Size())) {
            throw Exception(pwd::sDataTooLarge);
        }
        m_clearBuffer->WriteBuffer(buffer, count);
        return;
    }
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - m_total)) {
        throw Exception(pwd::sDataTooLarge);
    }
    m_zip->WriteBuffer(buffer, count);
    m_total += static_cast<std::int64_t>(count);
    if (m_progressOnWrite && OnProgress) OnProgress(static_cast<std::int64_t>(count));
}

void TCryptStream::Finish() {
    if (m_finished) return;
    m_finished = true;
    m_unzip.reset();
    m_clearUnzip.reset();
    if (!m_writing) {
        m_chain.reset();
        return;
    }
    m_zip->Finish();
    m_zip.reset();
    m_chain->Flush();
    m_chain.reset();

    if (!m_hasClearPart) {
        const std::int64_t end = m_source.Position();
        m_source.SetPosition(m_headPos);
        WriteRawInt32(m_source, static_cast<std::int32_t>(m_total));
        m_source.SetPosition(end);
        return;
    }
    // Lc, the clear part's zlib stream and Lm: what comes before the main part.
    TStdMemoryStream head;
    const std::int64_t clearSize = m_clearBuffer->Size();
    WriteRawInt32(head, static_cast<std::int32_t>(clearSize));
    {
        TZCompressionStream zip(head);
        zip.WriteBuffer(m_clearBuffer->Memory(), static_cast<std::size_t>(clearSize));
        zip.Finish();
    }
    WriteRawInt32(head, static_cast<std::int32_t>(m_total));
    m_clearBuffer.reset();
    if (m_mainBlocks) {
        m_source.WriteBuffer(head.Memory(), static_cast<std::size_t>(head.Size()));
        m_mainBlocks->WriteTo(m_source);
        m_mainBlocks.reset();
        return;
    }
    const std::int64_t end = m_source.Position();
    MoveUp(m_headPos, end, head.Size());
    m_source.SetPosition(m_headPos);
    m_source.WriteBuffer(head.Memory(), static_cast<std::size_t>(head.Size()));
    m_source.SetPosition(end + head.Size());
}

void TCryptStream::MoveUp(std::int64_t from, std::int64_t to, std::int64_t distance) {
    // From the end down, so that no byte is overwritten before it has moved.
    SecureBytes chunk(static_cast<std::size_t>(std::min<std::int64_t>(to - from, kMoveChunk)));
    for (std::int64_t at = to; at > from;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(at - from, kMoveChunk));
        at -= static_cast<std::int64_t>(n);
        m_source.SetPosition(at);
        m_source.ReadBuffer(chunk.data(), n);
        m_source.SetPosition(at + distance);
        m_source.WriteBuffer(chunk.data(), n);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading the head

void TCryptStream::EnsureHeadRead() {
    if (m_headError) std::rethrow_exception(m_headError);
    if (m_headRead) return;
    if (m_writing || m_finished) throw EStreamError(res::stream::sReadError);
    m_headRead = true;
    try {
        ReadHead();
    } catch (...) {
        // A later read must fail the same way, not go on from a half-read head.
        m_headError = std::current_exception();
        m_unzip.reset();
        m_chain.reset();
        throw;
    }
}

void TCryptStream::ReadHead() {
    std::uint8_t count = 0;
    m_source.ReadBuffer(&count, 1);
    if (count == 0) throw Exception(pwd::sNoEncryptionAlgorithms);
    std::string ids(count, '\0');
    m_source.ReadBuffer(ids.data(), ids.size());
    m_cipherList = std::move(ids);

    const bool withMain = !m_password.empty();
    if (withMain) {
        std::vector<TCipherLayer> layers;
        m_chain = std::make_unique<TCipherBufferStream>(BuildChain(m_source, layers), m_source, 0);
        m_chain->EnablePipeline(std::move(layers), ContainerThreads(), m_sourceEnd);
    }

    if (m_hasClearPart) ReadClearPart();

    if (withMain) {
        m_mainLength = ReadRawInt32(m_source);
        if (m_mainLength < 0 || m_mainLength > BytesLeftIn(m_source) * kMaxInflateRatio) FailDamaged();
        // The first block's stored length comes next, then the blocks.
        m_blocksStart = m_source.Position() + 4;
        m_unzip = std::make_unique<TZDecompressionStream>(*m_chain, false);
        if (m_hasClearPart) ReadMainPartAtOnce();
    }
}

namespace {

void CheckClearInflated(TInflateResult result) {
    switch (result) {
        case TInflateResult::Ok:
            break;
        case TInflateResult::SourceEnded:
        case TInflateResult::ReadError:
            throw EStreamError(res::stream::sReadError);
        default:
            throw Exception(pwd::sDataDamaged);
    }
}

}  // namespace

void TCryptStream::ReadClearPart() {
    const std::int32_t length = ReadRawInt32(m_source);
    if (length < 0 || length > BytesLeftIn(m_source) * kMaxInflateRatio) throw Exception(pwd::sDataDamaged);
    if (m_clearAsItGoes && m_password.empty()) {
        // Nothing follows the clear part for this reader: the inflater may keep Source to itself.
        m_clearLength = length;
        m_clearUnzip = std::make_unique<TZDecompressionStream>(m_source, false);
        return;
    }
    m_clearBuffer = std::make_unique<TStdMemoryStream>();
    TZDecompressionStream unzip(m_source, true);
    CheckClearInflated(InflateExactly(unzip, *m_clearBuffer, length, false));
    m_clearBuffer->SetPosition(0);
}

void TCryptStream::ReadClearAsItGoes(void* buffer, std::size_t count) {
    if (count > static_cast<std::uint64_t>(m_clearLength - m_clearRead)) throw EStreamError(res::stream::sReadError);
    std::size_t got = 0;
    try {
        got = m_clearUnzip->Read(buffer, count);
    } catch (const EZDecompressionError&) {
        throw Exception(pwd::sDataDamaged);
    }
    if (got < count)
        CheckClearInflated(m_clearUnzip->Ended() ? TInflateResult::EndedEarly : TInflateResult::SourceEnded);
    m_clearRead += static_cast<std::int64_t>(count);
}

void TCryptStream::ReadMainPartAtOnce() {
    m_mainBuffer = std::make_unique<TStdMemoryStream>();
    std::int64_t present = BytesLeftIn(m_source);
    if (m_sourceEnd >= 0) present = std::min(present, std::max<std::int64_t>(0, m_sourceEnd - m_source.Position()));
    m_mainBuffer->ReserveFirst(static_cast<std::size_t>(
        std::min({m_mainLength, present * kMaxReserveRatio, kMaxReserve})));
    const TInflateResult result = InflateExactly(*m_unzip, *m_mainBuffer, m_mainLength, true);
    const bool framingRefused = m_chain->FirstBlockRefused();
    const bool keyShown = KeyShown();
    const bool framingFits = FramingFitsEnd();
    m_unzip.reset();
    m_chain.reset();
    if (result != TInflateResult::Ok) m_mainBuffer.reset();
    switch (result) {
        case TInflateResult::Ok:
            break;
        case TInflateResult::BadData:
            // Only what the inflater sees depends on the key. A wrong key fails on the stream's
            // first bytes; an error after the stream has inflated soundly for a while is damage
            // inside the enciphered bytes, which no other password would read.
            if (keyShown || !framingFits) FailDamaged();
            FailWrongPassword();
        case TInflateResult::SourceEnded:
            // The data ran out before the stream ended: once the key has shown, that is damage
            // (the stream's end was changed or the file was cut).
            if (keyShown) FailDamaged();
            [[fallthrough]];
        case TInflateResult::ReadError:
            // Lm and the first block's length are stored below the ciphers: a length out of range
            // or past the container's end is damage whatever the password.
            if (framingRefused || !framingFits) FailDamaged();
            throw EStreamError(res::stream::sReadError);
        case TInflateResult::EndedEarly:
        case TInflateResult::TooLong:
            FailDamaged();
    }
    m_mainBuffer->SetPosition(0);
}

void TCryptStream::ReadMainPart(void* buffer, std::size_t count) {
    std::size_t got = 0;
    try {
        got = m_unzip->Read(buffer, count);
        // The last value of the part: the zlib stream must end exactly here, which also checks
        // its Adler-32, so that damaged data never reads back as other content.
        if (got == count && m_total + static_cast<std::int64_t>(count) == m_mainLength) {
            std::uint8_t extra = 0;
            if (m_unzip->Read(&extra, 1) != 0 || !m_unzip->Ended()) {
                SecureWipe(&extra, 1);
                if (m_unzip->Truncated() && !m_chain->FirstBlockRefused()) throw EStreamError(res::stream::sReadError);
                FailDamaged();
            }
        }
    } catch (const EZDecompressionError& e) {
        if (!e.IsDataError()) throw;
        // As for a part read at once; a container read as it goes costs no delay.
        if (m_passwordKnown || KeyShown()) FailDamaged();
        throw EPwdWrongPassword(pwd::sErr_InvalidPassword);
    }
    if (got == count) return;
    if (m_chain->FirstBlockRefused() || m_unzip->Ended()) FailDamaged();
    throw EStreamError(res::stream::sReadError);
}

bool TCryptStream::FramingFitsEnd() const {
    if (m_sourceEnd < 0 || m_chain == nullptr || m_chain->FirstBlockLength() < 0) return true;
    // A first block shorter than a whole one holds the whole stream, and the later blocks are
    // whole ones but the last, a multiple of 16 (docs/file-format.md).
    const std::int64_t first = m_chain->FirstBlockLength();
    const std::int64_t stored = m_sourceEnd - m_blocksStart;
    if (first < TCipherBufferStream::BlockSize) return stored == first;
    return stored >= first && (stored - first) % 16 == 0;
}

bool TCryptStream::KeyShown() const {
    return m_unzip != nullptr && m_unzip->Consumed() >= kKeyShownAfter;
}

void TCryptStream::FailDamaged() {
    if (m_damagedText.empty()) throw Exception(pwd::sDataDamaged);
    throw Exception(m_damagedText);
}

void TCryptStream::FailWrongPassword() {
    if (m_failTick != nullptr && m_failDelay != nullptr) {
        TClock& clock = Clock();
        // Ticks are 32-bit and wrap: compare by unsigned subtraction.
        if (static_cast<std::uint32_t>(clock.TickCount() - *m_failTick) > kFailWindowMs) {
            *m_failDelay = kFailStepMs;
        } else if (*m_failDelay <= std::numeric_limits<std::int32_t>::max() - kFailStepMs) {
            *m_failDelay += kFailStepMs;
        }
        clock.Sleep(static_cast<std::uint32_t>(std::max(*m_failDelay, 0)));
        *m_failTick = clock.TickCount();
    }
    throw EPwdWrongPassword(pwd::sErr_InvalidPassword);
}

// ---------------------------------------------------------------------------------------------
// Reading values

std::int64_t TCryptStream::BytesLeft(bool clear) {
    if (clear && m_hasClearPart && m_clearUnzip != nullptr) return m_clearLength - m_clearRead;
    if (clear && m_hasClearPart) return m_clearBuffer->Size() - m_clearBuffer->Position();
    if (m_password.empty()) return std::numeric_limits<std::int64_t>::max();
    return m_mainLength - m_total;
}

void TCryptStream::ReadData(void* buffer, std::size_t count, bool clear, bool raw) {
    if (m_inBlock && !raw) throw Exception(pwd::sDirectBufferInBlock);
    EnsureHeadRead();
    if (clear && m_hasClearPart) {
        if (m_clearUnzip != nullptr)
            ReadClearAsItGoes(buffer, count);
        else
            m_clearBuffer->ReadBuffer(buffer, count);
        return;
    }
    if (m_password.empty()) {
        if (count > 0) std::memset(buffer, 0, count);
        return;
    }
    if (m_finished) throw EStreamError(res::stream::sReadError);
    if (count > static_cast<std::uint64_t>(m_mainLength - m_total)) throw EStreamError(res::stream::sReadError);
    if (m_hasClearPart) {
        m_mainBuffer->ReadBuffer(buffer, count);
        m_mainBuffer->DiscardReadPages();
    } else {
        ReadMainPart(buffer, count);
    }
    m_total += static_cast<std::int64_t>(count);
    if (!m_progressOnWrite && OnProgress) OnProgress(static_cast<std::int64_t>(count));
}

std::int32_t TCryptStream::ReadInt32(bool clear, bool raw) {
    std::uint8_t b[4];
    ReadData(b, sizeof b, clear, raw);
    return DecodeInt32(b);
}

void TCryptStream::WriteInt32(std::int32_t value, bool clear, bool raw) {
    const auto b = EncodeInt32(value);
    WriteData(b.data(), b.size(), clear, raw);
}

std::uint8_t TCryptStream::ReadByte(bool clear, bool raw) {
    std::uint8_t b = 0;
    ReadData(&b, 1, clear, raw);
    return b;
}

void TCryptStream::WriteByte(std::uint8_t value, bool clear, bool raw) {
    WriteData(&value, 1, clear, raw);
}

std::size_t TCryptStream::ReadBytesLength(bool clear) {
    if (m_inBlock && ExpectType(kTypeString, clear) == kTypeEndBlock) return 0;
    const std::int32_t length = ReadInt32(clear, true);
    // A stored length of 0 or less is an empty string; one longer than what can still follow
    // is damage, refused before anything is allocated for it.
    if (length <= 0) return 0;
    if (length > BytesLeft(clear)) throw Exception(pwd::sDataDamaged);
    return static_cast<std::size_t>(length);
}

std::string TCryptStream::ReadBytes(bool clear) {
    const std::size_t length = ReadBytesLength(clear);
    if (length == 0) return {};
    std::string bytes(length, '\0');
    ReadData(bytes.data(), bytes.size(), clear, true);
    return bytes;
}

void TCryptStream::ReadBytesInto(SecureBytes& bytes, bool clear) {
    bytes.clear();
    const std::size_t length = ReadBytesLength(clear);
    if (length == 0) return;
    bytes.resize(length);
    try {
        ReadData(bytes.data(), length, clear, true);
    } catch (...) {
        SecureWipe(bytes.data(), bytes.size());
        bytes.clear();
        throw;
    }
}

void TCryptStream::WriteBytes(std::string_view bytes, bool clear) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Exception(pwd::sDataTooLarge);
    }
    if (m_inBlock) WriteByte(kTypeString, clear, true);
    WriteInt32(static_cast<std::int32_t>(bytes.size()), clear, true);
    if (!bytes.empty()) WriteData(bytes.data(), bytes.size(), clear, true);
}

std::string TCryptStream::ReadString(bool clear) {
    std::string stored = ReadBytes(clear);
    std::string text = StoredTextToUtf8(stored, m_utf8);
    SecureWipe(stored.data(), stored.size());
    return text;
}

void TCryptStream::WriteString(std::string_view text, bool clear) {
    std::string stored = Utf8ToStoredText(text, m_utf8);
    try {
        WriteBytes(stored, clear);
    } catch (...) {
        SecureWipe(stored.data(), stored.size());
        throw;
    }
    SecureWipe(stored.data(), stored.size());
}

void TCryptStream::Skip(std::int64_t count, bool clear) {
    SecureBytes chunk(kCopyChunk);
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, kCopyChunk));
        ReadData(chunk.data(), n, clear, false);
        count -= static_cast<std::int64_t>(n);
    }
}

// ---------------------------------------------------------------------------------------------
// Typed values and blocks

std::uint8_t TCryptStream::ReadType(bool clear) {
    if (m_blockEnded) return kTypeEndBlock;
    const std::uint8_t type = ReadByte(clear, true);
    if (type > kTypeMax) throw Exception(pwd::sInvalidDataType);
    if (type == kTypeEndBlock) m_blockEnded = true;
    return type;
}

std::uint8_t TCryptStream::ExpectType(std::uint8_t expected, bool clear) {
    const std::uint8_t type = ReadType(clear);
    if (m_blockEnded) return kTypeEndBlock;
    if (m_password.empty() || type == expected) return type;
    throw Exception(Format(pwd::sUnexpectedType, static_cast<int>(type), static_cast<int>(expected)));
}

void TCryptStream::BeginWriteBlock(bool clear) {
    WriteByte(kTypeBeginBlock, clear, true);
    m_inBlock = true;
}

void TCryptStream::EndWriteBlock(std::int32_t startIndex, bool clear) {
    if (startIndex > 0 && m_blockStore != nullptr) {
        const std::int64_t storeSize = m_blockStore->Size();
        const std::int64_t entry = static_cast<std::int64_t>(startIndex) - 1;
        if (entry + 4 > storeSize) throw Exception(pwd::sDataDamaged);
        const std::uint8_t* at = m_blockStore->Memory() + entry;
        const std::int32_t length = DecodeInt32(at);
        if (length < 0 || length > storeSize - entry - 4) throw Exception(pwd::sDataDamaged);
        if (length > 0) WriteData(at + 4, static_cast<std::size_t>(length), clear, true);
    }
    WriteByte(kTypeEndBlock, clear, true);
    m_inBlock = false;
}

void TCryptStream::BeginReadBlock(bool clear) {
    m_blockEnded = false;
    ExpectType(kTypeBeginBlock, clear);
    m_inBlock = true;
}

void TCryptStream::KeepInStore(const void* bytes, std::size_t count) {
    if (m_blockStore == nullptr || count == 0) return;
    m_blockStore->Seek(0, TSeekOrigin::soEnd);
    m_blockStore->WriteBuffer(bytes, count);
}

void TCryptStream::EndReadBlock(std::int32_t& startIndex, bool clear) {
    m_inBlock = false;
    startIndex = 0;
    std::int64_t placeholder = -1;
    std::int64_t kept = 0;
    SecureBytes chunk;  // only a block that holds kept values needs it
    for (;;) {
        const std::uint8_t type = ReadType(clear);
        if (type == kTypeNone || type == kTypeEndBlock) break;
        if (type == kTypeBeginBlock) throw Exception(pwd::sUnexpectedBeginBlock);
        if (placeholder < 0 && m_blockStore != nullptr) {
            placeholder = m_blockStore->Seek(0, TSeekOrigin::soEnd);
            if (placeholder >= std::numeric_limits<std::int32_t>::max()) throw Exception(pwd::sDataTooLarge);
            WriteRawInt32(*m_blockStore, 0);
            startIndex = static_cast<std::int32_t>(placeholder + 1);
        }
        KeepInStore(&type, 1);
        kept += 1;
        std::int64_t payload = 0;
        if (type == kTypeString || type == kTypeVariable) {
            const std::int32_t length = ReadInt32(clear, true);
            if (length < 0 || length > BytesLeft(clear)) throw Exception(pwd::sDataDamaged);
            const auto stored = EncodeInt32(length);
            KeepInStore(stored.data(), stored.size());
            kept += 4;
            payload = length;
        } else {
            payload = static_cast<std::int64_t>(FixedPayload(type));
        }
        if (payload > 0 && chunk.empty()) chunk.resize(kCopyChunk);
        while (payload > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(payload, kCopyChunk));
            ReadData(chunk.data(), n, clear, true);
            KeepInStore(chunk.data(), n);
            kept += static_cast<std::int64_t>(n);
            payload -= static_cast<std::int64_t>(n);
        }
    }
    if (placeholder >= 0) {
        if (kept > std::numeric_limits<std::int32_t>::max()) throw Exception(pwd::sDataTooLarge);
        const auto stored = EncodeInt32(static_cast<std::int32_t>(kept));
        std::memcpy(m_blockStore->Memory() + placeholder, stored.data(), stored.size());
        m_blockStore->Seek(0, TSeekOrigin::soEnd);
    }
}

// ---------------------------------------------------------------------------------------------
// The platform stream interface

std::size_t TCryptStream::Read(void* buffer, std::size_t count) {
    ReadData(buffer, count);
    return count;
}

std::size_t TCryptStream::Write(const void* buffer, std::size_t count) {
    WriteData(buffer, count);
    return count;
}

std::int64_t TCryptStream::Seek(std::int64_t, TSeekOrigin) {
    return 0;
}

}  // namespace qv
