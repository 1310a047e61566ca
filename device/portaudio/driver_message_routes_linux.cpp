// The routes of the sound libraries' messages on Linux.
//
// - ALSA (and its plugins, the PulseAudio one included) reports through snd_lib_error, whose
//   handler is settable.
// - libjack, which PortAudio's JACK host API loads, prints through functions settable with
//   jack_set_error_function / jack_set_info_function.
// - PortAudio prints its traces ("Expression '...' failed in 'pa_linux_alsa.c'") with
//   vfprintf(stderr, ...) in PaUtil_DebugPrint. PortAudio has a setter for that,
//   PaUtil_SetDebugPrintFunction, but Debian's libportaudio.so.2 does not export it. So the one
//   import of vfprintf that libportaudio.so.2 makes is pointed at a function of ours: the slot of
//   that import in the library's global offset table is rewritten, and only PortAudio's own calls
//   pass through it. This leaves file descriptor 2 and the C library's stderr alone, which a
//   process-wide redirection cannot: the host's other threads keep writing where they always did,
//   and nothing is lost or reordered between them.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <portaudio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/driver_messages.h"
#include "device/portaudio/driver_message_routes.h"

namespace wendrel {
namespace {

void alsa_error(const char* file, int line, const char* function, int err, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (err != 0) message += std::string(": ") + snd_strerror(err);
  char where[256];
  std::snprintf(where, sizeof where, "%s:%d %s", file ? file : "?", line, function ? function : "?");
  driver_message("ALSA", message, where);
}

void jack_error(const char* text) { driver_message("JACK", text ? text : ""); }

// PaUtil_DebugPrint hands over whole lines, but PA_DEBUG traces may come in pieces: a piece
// without its line end waits for the rest on its thread.
thread_local std::string t_portaudio_line;

int portaudio_vfprintf(std::FILE* stream, const char* format, va_list args) {
  if (stream != stderr) return std::vfprintf(stream, format, args);
  char text[2048];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  t_portaudio_line += text;
  for (std::size_t end; (end = t_portaudio_line.find('\n')) != std::string::npos;) {
    driver_message("PortAudio", std::string_view(t_portaudio_line).substr(0, end));
    t_portaudio_line.erase(0, end + 1);
  }
  return n;
}

// A dynamic-section address: glibc relocates most of them in place, some ports do not.
template <class T>
T* dynamic_pointer(const dl_phdr_info& object, ElfW(Addr) value) {
  return reinterpret_cast<T*>(value < object.dlpi_addr ? object.dlpi_addr + value : value);
}

struct ImportRewrite {
  const void* base;  // where the library's ELF header is mapped
  const char* import;
  void* replacement;
  bool done = false;
};

// Rewrites every slot of the object's relocation table `relocations` that binds `rewrite.import`.
void rewrite_slots(const dl_phdr_info& object, const ElfW(Rela) * relocations, std::size_t bytes,
                   const ElfW(Sym) * symbols, const char* names, const ElfW(Phdr) * relro, ImportRewrite& rewrite) {
  if (!relocations) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
    const ElfW(Rela)& r = relocations[i];
#if __SIZEOF_POINTER__ == 8
    const std::size_t symbol = ELF64_R_SYM(r.r_info);
#else
    const std::size_t symbol = ELF32_R_SYM(r.r_info);
#endif
    if (symbol == 0 || std::strcmp(names + symbols[symbol].st_name, rewrite.import) != 0) continue;
    const ElfW(Addr) slot = object.dlpi_addr + r.r_offset;
    auto* start = reinterpret_cast<void*>(slot & ~static_cast<ElfW(Addr)>(page - 1));
    if (::mprotect(start, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) continue;
    __atomic_store_n(reinterpret_cast<void**>(slot), rewrite.replacement, __ATOMIC_RELEASE);
    // The slot's page was read-only only if it lies in the part made read-only after relocation.
    const bool in_relro = relro && slot >= object.dlpi_addr + relro->p_vaddr &&
                          slot < object.dlpi_addr + relro->p_vaddr + relro->p_memsz;
    if (in_relro) ::mprotect(start, static_cast<std::size_t>(page), PROT_READ);
    rewrite.done = true;
  }
}

int rewrite_in_object(dl_phdr_info* object, std::size_t, void* data) {
  auto& rewrite = *static_cast<ImportRewrite*>(data);
  const ElfW(Phdr)* dynamic = nullptr;
  const ElfW(Phdr)* relro = nullptr;
  bool is_library = false;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = object->dlpi_phdr[i];
    if (p.p_type == PT_LOAD && p.p_offset == 0 &&
        reinterpret_cast<const void*>(object->dlpi_addr + p.p_vaddr) == rewrite.base)
      is_library = true;
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
    if (p.p_type == PT_GNU_RELRO) relro = &p;
  }
  if (!is_library || !dynamic) return 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* plt = nullptr;
  const ElfW(Rela)* data_relocations = nullptr;
  std::size_t plt_bytes = 0, data_bytes = 0;
  bool plt_is_rela = false;
  for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(object->dlpi_addr + dynamic->p_vaddr); d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = dynamic_pointer<const ElfW(Sym)>(*object, d->d_un.d_ptr); break;
      case DT_STRTAB: names = dynamic_pointer<const char>(*object, d->d_un.d_ptr); break;
      case DT_JMPREL: plt = dynamic_pointer<const ElfW(Rela)>(*object, d->d_un.d_ptr); break;
      case DT_PLTRELSZ: plt_bytes = d->d_un.d_val; break;
      case DT_PLTREL: plt_is_rela = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: data_relocations = dynamic_pointer<const ElfW(Rela)>(*object, d->d_un.d_ptr); break;
      case DT_RELASZ: data_bytes = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names) return 1;
  if (plt_is_rela) rewrite_slots(*object, plt, plt_bytes, symbols, names, relro, rewrite);
  rewrite_slots(*object, data_relocations, data_bytes, symbols, names, relro, rewrite);
  return 1;
}

// Points the import `name` of the library that holds `inside` at `replacement`. False when the
// library or the import is not found (then the library keeps printing where it did).
bool rewrite_import(const void* inside, const char* name, void* replacement) {
  Dl_info info{};
  if (::dladdr(inside, &info) == 0 || !info.dli_fbase) return false;
  ImportRewrite rewrite{info.dli_fbase, name, replacement};
  ::dl_iterate_phdr(&rewrite_in_object, &rewrite);
  return rewrite.done;
}

void route_jack() {
  // Only a libjack that PortAudio brought in; the engine never loads one itself.
  void* jack = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (!jack) return;
  using Setter = void (*)(void (*)(const char*));
  for (const char* setter : {"jack_set_error_function", "jack_set_info_function"})
    if (auto set = reinterpret_cast<Setter>(::dlsym(jack, setter))) set(&jack_error);
  ::dlclose(jack);
}

// An address inside libportaudio itself (not a stub of the caller's that jumps there).
const void* inside_portaudio() {
  if (void* library = ::dlopen("libportaudio.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
    const void* symbol = ::dlsym(library, "Pa_Initialize");
    ::dlclose(library);
    if (symbol) return symbol;
  }
  return reinterpret_cast<const void*>(&Pa_Initialize);
}

}  // namespace

void install_driver_message_routes() {
  snd_lib_error_set_handler(&alsa_error);
  route_jack();
  if (!rewrite_import(inside_portaudio(), "vfprintf", reinterpret_cast<void*>(&portaudio_vfprintf)))
    driver_message("engine", "PortAudio's traces could not be routed; they reach stderr");
}

}  // namespace wendrel
