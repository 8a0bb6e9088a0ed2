// The heap wiping's place in the desktop program: this object defines the executable's free and
// realloc, which the dynamic linker then binds every shared library's calls to (libc's own, the
// C++ library's operator delete, Qt's containers), and installs the wiping table before any of the
// program's own constructors run. It is linked only where no sanitizer owns the allocator.
//
// Nothing here may allocate, lock or look up a symbol: it runs inside every release of the
// process, from any thread, and from the shared libraries' start-up before the table is
// installed (the table is constant-initialised, so those frees reach glibc's entries directly).

#include <cstdlib>

#include "base/SecureBytes.h"
#include "crypto/MemWipe.h"

extern "C" {

void free(void* block) noexcept {
    qv::GetHeapEntryTable().free(block);
}

void* realloc(void* block, std::size_t size) noexcept {
    return qv::GetHeapEntryTable().reallocate(block, size);
}

}  // extern "C"

namespace {

// 101 is the first priority open to programs: before every constructor of the executable's own
// units, and still before main starts any thread.
__attribute__((constructor(101))) void InstallAtStart() {
    qv::InstallMemWipe();
    // Blocks their owners have wiped (the secure containers') skip the second wiping.
    qv::SetWipedBlockRelease(&qv::ReleaseWipedThroughSaved);
}

}  // namespace
