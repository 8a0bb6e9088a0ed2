#pragma once

// The encrypted container that every database file and every attachment is made of: a list of
// cipher ids, an optional clear part (compressed, readable without the password) and a main part
// (compressed, framed into blocks and enciphered by the cascade of the listed ciphers), with
// typed values and typed blocks on top so that values added by a newer writer survive a load
// and save by this program. docs/file-format.md describes the stored layout.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/SecureBytes.h"
#include "base/Stream.h"
#include "crypto/CryptoBase.h"

namespace qv {

class TBlockListStream;
class TCipherBufferStream;
struct TCipherLayer;
class TStdMemoryStream;
class TZCompressionStream;
class TZDecompressionStream;

/// One container, used in one direction: the head is written at the first write of any kind, or
/// read at the first read of any kind. A written container is completed by Finish(), which must
/// be called explicitly (the destructor cannot report a failed write and does not complete it).
class TCryptStream final : public TStream {
public:
    static constexpr std::int32_t DefaultMinFirstBlock = 8192;

    /// Source is not owned. cipherList holds one id byte per cipher in cascade order (reading
    /// replaces it with the file's list); an empty password reads the clear part only.
    TCryptStream(TStream& source, const SecureString& password, std::string cipherList, bool hasClearPart);
    /// Source is owned and freed with the container.
    TCryptStream(std::unique_ptr<TStream> source, const SecureString& password, std::string cipherList,
                 bool hasClearPart);
    ~TCryptStream() override;

    // --- set by the owner after creating, as it needs
    /// The database's store of kept typed values; not owned. Unset: kept values are dropped.
    void SetBlockStore(TMemoryStream* store) { m_blockStore = store; }
    /// Texts (and the password bytes that make the keys) are UTF-8; unset: the 8-bit code page.
    void SetUtf8(bool utf8) { m_utf8 = utf8; }
    /// The database's wrong-password cells (tick of the last failure, current delay in ms);
    /// without them a wrong password costs no delay.
    void SetFailCells(std::uint32_t* failTick, std::int32_t* failDelay) {
        m_failTick = failTick;
        m_failDelay = failDelay;
    }
    /// The password is known to be the one the container was written with (an attachment's,
    /// under the password its database was opened with): a failure of the main part that a wrong
    /// key could cause is damage too, and damage of the main part raises damagedText instead of
    /// "The data is damaged.".
    void SetPasswordKnown(std::string damagedText) {
        m_passwordKnown = true;
        m_damagedText = std::move(damagedText);
    }
    /// For a container read without the password: the clear part is inflated as its values are
    /// read instead of at once, so that a reader that wants only its first values inflates and
    /// holds no more of it than those. What it does not read is neither inflated nor checked.
    void SetClearAsItGoes() { m_clearAsItGoes = true; }
    /// Report written main-part bytes instead of read ones.
    void SetProgressOnWrite(bool onWrite) { m_progressOnWrite = onWrite; }
    void SetMinFirstBlock(std::int32_t bytes) { m_minFirstBlock = bytes; }
    /// Where the container's bytes end in Source, when the owner knows: the reader may then
    /// read and decipher whole blocks before that point ahead of the values. Unset, it reads
    /// no block before the values need it, since what follows may be someone else's data.
    void SetSourceEnd(std::int64_t position) { m_sourceEnd = position; }

    /// Called with byte counts as main-part values pass; may be unset.
    std::function<void(std::int64_t count)> OnProgress;

    const std::string& CipherList() const { return m_cipherList; }
    bool HasClearPart() const { return m_hasClearPart; }
    bool Utf8() const { return m_utf8; }
    /// Main-part value bytes written or read so far (uncompressed).
    std::int64_t Total() const { return m_total; }
    /// Lm of a container being read: the main part's plain length (0 before the head is read).
    std::int64_t MainLength() const { return m_mainLength; }

    // --- values
    /// Raw bytes of one value; clear selects the clear part. raw is for the typed routines: a
    /// plain access inside a typed block raises "Direct buffer operation while in block.".
    void ReadData(void* buffer, std::size_t count, bool clear = false, bool raw = false);
    void WriteData(const void* buffer, std::size_t count, bool clear = false, bool raw = false);
    /// A stored text as UTF-8.
    std::string ReadString(bool clear = false);
    void WriteString(std::string_view text, bool clear = false);
    /// An unconverted byte string.
    std::string ReadBytes(bool clear = false);
    /// The same into bytes, replacing what it held, without a copy on the way.
    void ReadBytesInto(SecureBytes& bytes, bool clear = false);
    /// The stored length of a byte string about to be read, 0 for an empty one; damage when more
    /// than can still follow. For a reader that places the bytes itself (ReadData after it).
    std::size_t ReadBytesLength(bool clear = false);
    void WriteBytes(std::string_view bytes, bool clear = false);
    /// Plain values outside typed blocks, little-endian; raw as for ReadData.
    std::int32_t ReadInt32(bool clear = false, bool raw = false);
    void WriteInt32(std::int32_t value, bool clear = false, bool raw = false);
    std::uint8_t ReadByte(bool clear = false, bool raw = false);
    void WriteByte(std::uint8_t value, bool clear = false, bool raw = false);
    bool ReadBool(bool clear = false) { return ReadByte(clear) != 0; }
    void WriteBool(bool value, bool clear = false) { WriteByte(value ? 1 : 0, clear); }

    // --- typed blocks
    void BeginWriteBlock(bool clear = false);
    /// Writes back the block-store entry at startIndex (1-based, 0: none), then the end marker.
    void EndWriteBlock(std::int32_t startIndex, bool clear = false);
    void BeginReadBlock(bool clear = false);
    /// Keeps the values left in the block in the block store; startIndex receives their entry
    /// (0 when none were left).
    void EndReadBlock(std::int32_t& startIndex, bool clear = false);

    /// Reads and discards count bytes.
    void Skip(std::int64_t count, bool clear = false);

    /// Completes a written container (or releases the chain of a read one). Idempotent.
    void Finish();

    /// Keys one cipher of the cascade from the password.
    void InitCipher(TCrypto_cipher& cipher, const SecureString& password) const;

    // --- the platform stream interface: main-part values, no type bytes
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    /// Moves nothing and returns 0.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    void WriteHead();
    /// Moves the bytes of Source in [from, to) up by distance.
    void MoveUp(std::int64_t from, std::int64_t to, std::int64_t distance);
    void ReadHead();
    void EnsureHeadRead();
    /// Layers receives the chain's ciphers in cascade order, for the pipeline.
    std::unique_ptr<TStream> BuildChain(TStream& bottom, std::vector<TCipherLayer>& layers);
    void ReadClearPart();
    void ReadClearAsItGoes(void* buffer, std::size_t count);
    void ReadMainPartAtOnce();
    /// Inflates the next count bytes of a main part read as it goes.
    void ReadMainPart(void* buffer, std::size_t count);
    [[noreturn]] void FailWrongPassword();
    /// Damage of the main part: "The data is damaged." or the owner's text for it.
    [[noreturn]] void FailDamaged();
    /// The inflater has taken enough of the main part's stream to show that the key is right:
    /// a wrong key fails sooner.
    bool KeyShown() const;
    /// Whether the first block's stored length agrees with where the container ends, when the
    /// owner told that (SetSourceEnd). Both lie below the ciphers: a wrong key cannot upset them.
    bool FramingFitsEnd() const;
    std::int64_t BytesLeft(bool clear);
    std::uint8_t ReadType(bool clear);
    std::uint8_t ExpectType(std::uint8_t expected, bool clear);
    void KeepInStore(const void* bytes, std::size_t count);

    std::unique_ptr<TStream> m_ownedSource;
    TStream& m_source;
    std::unique_ptr<TStdMemoryStream> m_clearBuffer;
    std::unique_ptr<TStdMemoryStream> m_mainBuffer;  // a main part read at once
    std::unique_ptr<TBlockListStream> m_mainBlocks;  // a main part written behind a clear part, not to a file
    std::unique_ptr<TCipherBufferStream> m_chain;  // the framing, owning the cipher layers
    std::unique_ptr<TZCompressionStream> m_zip;
    std::unique_ptr<TZDecompressionStream> m_unzip;
    bool m_clearAsItGoes = false;
    // A clear part read as it goes, and how much of it.
    std::unique_ptr<TZDecompressionStream> m_clearUnzip;
    std::int64_t m_clearLength = 0;
    std::int64_t m_clearRead = 0;
    bool m_utf8 = false;
    std::int64_t m_headPos = 0;  // where Lm goes, or the clear part when the main part is moved up
    std::int64_t m_total = 0;
    std::int64_t m_mainLength = 0;  // Lm of a container being read
    bool m_writing = false;
    bool m_headRead = false;
    bool m_finished = false;
    std::exception_ptr m_headError;
    bool m_hasClearPart;
    std::string m_cipherList;
    SecureString m_password;
    bool m_passwordKnown = false;
    std::string m_damagedText;
    std::uint32_t* m_failTick = nullptr;
    std::int32_t* m_failDelay = nullptr;
    std::int32_t m_minFirstBlock = DefaultMinFirstBlock;
    std::int64_t m_sourceEnd = -1;
    std::int64_t m_blocksStart = -1;  // where the main part's blocks begin in Source
    bool m_progressOnWrite = false;
    TMemoryStream* m_blockStore = nullptr;
    bool m_inBlock = false;
    bool m_blockEnded = false;
};

}  // namespace qv
