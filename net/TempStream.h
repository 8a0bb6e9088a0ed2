#pragma once

// The body of an HTTP request or response: in memory while small, in a temporary file once it
// passes 131072 bytes, so that a large database is never held twice in memory. Clear overwrites
// the file with zeros, syncs them and then deletes it. Each file is flock'ed while in use, so
// that the files of a process that was killed can be told from those of a running one and are
// removed by the next process that uses a body stream.

#include <cstdint>
#include <memory>
#include <string>

#include "base/Stream.h"

namespace qv {

namespace res::tempstream {
constexpr char sNoTempName[] = "Cannot create a temporary file in \"%s\": every name is taken.";
}  // namespace res::tempstream

/// The body buffer of THTTPSend; positions survive the move to the file.
class TTempStream final : public TStream {
public:
    /// Bodies up to this size stay in memory.
    static constexpr std::int64_t kMemoryLimit = 131072;

    TTempStream() = default;
    /// Clears.
    ~TTempStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t size) override;

    /// Wipes and deletes the temporary file, frees the memory; the next operation starts empty.
    /// A failed wipe raises, once the file is deleted and the stream is empty all the same.
    void Clear();
    /// The temporary file, "" while the body is in memory.
    const std::string& FileName() const { return m_fileName; }
    /// The folder for temporary files; default: $TMPDIR or /tmp. Tests use their own; "" goes
    /// back to the default.
    static void SetTempFolder(const std::string& folder);
    static std::string TempFolder();
    /// Wipes and deletes the body files that no process uses any more in TempFolder: named
    /// "HTS" + five digits + ".tmp", plain files with one link, owned by this user, and not
    /// locked. The first use of a body stream in a folder does this once.
    static void RemoveStaleFiles();
    /// What makes the zeros of a wipe durable before the file goes (fdatasync); tests watch it.
    /// Answers the one it replaces.
    using TSyncFunction = int (*)(int fd);
    static TSyncFunction SetSyncFunction(TSyncFunction function);

private:
    /// The stream every operation works on, moved to a file once the memory holds too much.
    TStream& Prepare();
    void MoveToFile();

    // At most one of the two is set.
    std::unique_ptr<TMemoryStream> m_memory;
    std::unique_ptr<TFileStream> m_file;
    std::string m_fileName;
};

}  // namespace qv
