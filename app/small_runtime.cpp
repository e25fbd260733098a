// Replacements for the error paths of GCC's C++ runtime. The defaults format the exception's
// demangled name on the console, which links a demangler and printf into a program that must
// stay small; the product never throws, and when the runtime would (out of memory), the updater
// ends at once.
#include <cstdlib>
#include <new>

#if defined(__GLIBCXX__)
// These are the runtime's own reserved names, replaced on purpose: the linker takes these
// definitions instead of the library's.
// NOLINTBEGIN(bugprone-reserved-identifier)
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace std {
void __throw_length_error(const char*) { std::abort(); }
void __throw_logic_error(const char*) { std::abort(); }
void __throw_bad_alloc() { std::abort(); }
void __throw_bad_array_new_length() { std::abort(); }
void __throw_bad_function_call() { std::abort(); }
void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
}  // namespace std
// NOLINTEND(bugprone-reserved-identifier)
#endif

// The allocation functions, replaced as the language allows: the library's operator new throws
// std::bad_alloc, and throwing links the whole exception machinery (with the thread library it
// needs for its per-thread state), a fifth of the program. Out of memory, the updater ends at
// once, as it would with the library's: nothing would catch the exception.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  std::abort();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
