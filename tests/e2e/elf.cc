// ELF headers read apart from the rest of the harness: resolv.h, which cpp-httplib includes,
// defines p_type as a macro.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "harness.h"

namespace e2e {

// Reads the whole file into memory and checks every range against its size before copying from it,
// so a truncated or malformed file yields an ElfFacts whose error is set instead of a read past
// the end. Each failure returns a fresh object, so facts already gathered are dropped along with
// it.
ElfFacts ReadElf(const fs::path& path) {
  ElfFacts f;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  auto fits = [&](uint64_t offset, uint64_t size) {
    // Written as a subtraction after offset <= size so that offset + size never wraps: with offset
    // 2^64-8 and size 16 a sum would come out as 8 and pass.
    return offset <= file.size() && size <= file.size() - offset;
  };
  Elf64_Ehdr eh;
  if (!fits(0, sizeof eh)) return {.error = "shorter than an ELF header"};
  std::memcpy(&eh, file.data(), sizeof eh);
  // Only the magic and the 64-bit class are checked; the fields are then read in host byte order.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return {.error = "not a 64-bit ELF file"};
  }
  f.machine = eh.e_machine;
  f.type = eh.e_type;
  std::vector<Elf64_Phdr> phs(eh.e_phnum);
  // An object file has none, and may give them no size.
  if (!phs.empty() && (eh.e_phentsize != sizeof(Elf64_Phdr) ||
                       !fits(eh.e_phoff, phs.size() * sizeof(Elf64_Phdr)))) {
    return {.error = "program headers out of the file"};
  }
  std::memcpy(phs.data(), file.data() + eh.e_phoff, phs.size() * sizeof(Elf64_Phdr));
  // The dynamic section names libraries by offsets into a table given by its address.
  auto offsetOf = [&](uint64_t vaddr) -> std::optional<uint64_t> {
    for (const auto& ph : phs) {
      // Maps a virtual address to a file offset through the first PT_LOAD segment whose
      // file-backed bytes cover it, so an address lying only in the memory tail past p_filesz
      // gives nullopt. With p_vaddr 0x401000, p_offset 0x1000 and vaddr 0x401234 it gives 0x1234.
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz) {
        return ph.p_offset + (vaddr - ph.p_vaddr);
      }
    }
    return std::nullopt;
  };
  for (const auto& ph : phs) {
    // Each segment is bounds-checked before its bytes are used, and one bad segment discards
    // everything gathered so far.
    if (!fits(ph.p_offset, ph.p_filesz)) return {.error = "a segment out of the file"};
    // Read up to its NUL; c_str() keeps a path that runs to the end of the file terminated.
    if (ph.p_type == PT_INTERP) f.interpreter = std::string(file.c_str() + ph.p_offset);
    if (ph.p_type == PT_GNU_RELRO) f.relro = true;
    // Stays empty without a GNU_STACK segment, which IsHardened reports separately from an
    // executable stack.
    if (ph.p_type == PT_GNU_STACK) f.stack_flags = ph.p_flags;
    if (ph.p_type != PT_DYNAMIC) continue;
    std::vector<Elf64_Dyn> dyn(ph.p_filesz / sizeof(Elf64_Dyn));
    std::memcpy(dyn.data(), file.data() + ph.p_offset, dyn.size() * sizeof(Elf64_Dyn));
    // A separate first pass, because DT_STRTAB may come after the DT_NEEDED entries that index
    // into it.
    std::optional<uint64_t> strtab;
    for (const auto& d : dyn) {
      if (d.d_tag == DT_STRTAB) strtab = offsetOf(d.d_un.d_ptr);
    }
    for (const auto& d : dyn) {
      if (d.d_tag == DT_BIND_NOW || (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_BIND_NOW)) ||
          (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NOW))) {
        f.bind_now = true;
      }
      if (d.d_tag != DT_NEEDED) continue;
      // A name whose table cannot be located, or whose offset lies past the file, is kept as "?",
      // so the library still counts as needed.
      bool named = strtab && *strtab + d.d_un.d_val < file.size();
      f.needed.push_back(named ? std::string(file.c_str() + *strtab + d.d_un.d_val) : "?");
    }
  }
  // The symbol table, by its section (object files have no segments), which names its string
  // table by sh_link. Not .dynsym: stripping leaves that.
  std::vector<Elf64_Shdr> shs(eh.e_shnum);
  if (!shs.empty() && (eh.e_shentsize != sizeof(Elf64_Shdr) ||
                       !fits(eh.e_shoff, shs.size() * sizeof(Elf64_Shdr)))) {
    return {.error = "section headers out of the file"};
  }
  std::memcpy(shs.data(), file.data() + eh.e_shoff, shs.size() * sizeof(Elf64_Shdr));
  for (const auto& sh : shs) {
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_link >= shs.size() || !fits(sh.sh_offset, sh.sh_size)) {
      return {.error = "a symbol table out of the file"};
    }
    const Elf64_Shdr& strs = shs[sh.sh_link];
    if (!fits(strs.sh_offset, strs.sh_size)) return {.error = "a string table out of the file"};
    // Steps one whole entry at a time, so a size that is not a multiple of the entry size stops
    // before the partial entry.
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= sh.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + at, sizeof sym);
      // Offset 0 is the empty name; offsets outside the string table are skipped.
      if (sym.st_name == 0 || sym.st_name >= strs.sh_size) continue;
      const char* name = file.data() + strs.sh_offset + sym.st_name;
      // strnlen bounds the name by what is left of the string table, so an unterminated name stops
      // at the table's end.
      f.symbols.emplace(name, strnlen(name, strs.sh_size - sym.st_name));
    }
  }
  return f;
}

::testing::AssertionResult IsHardened(const fs::path& binary) {
  const ElfFacts f = ReadElf(binary);
  if (!f.error.empty()) return ::testing::AssertionFailure() << binary << ": " << f.error;
  // Every failed property is appended, so one assertion reports all of them at once.
  std::string faults;
  if (!f.relro) faults += "\n  no GNU_RELRO segment: relocated data stays writable";
  if (!f.bind_now) faults += "\n  not bound now (no BIND_NOW, no FLAGS_1 NOW): RELRO is partial";
  if (!f.stack_flags) {
    faults += "\n  no GNU_STACK segment: the kernel makes the stack executable";
  } else if (*f.stack_flags & PF_X) {
    faults += "\n  an executable stack (GNU_STACK has PF_X)";
  }
  if (faults.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << binary << faults;
}

::testing::AssertionResult IsStaticPIE(const fs::path& binary, uint16_t machine) {
  const ElfFacts f = ReadElf(binary);
  if (!f.error.empty()) return ::testing::AssertionFailure() << binary << ": " << f.error;
  std::string faults;
  if (f.machine != machine) {
    faults += "\n  for ELF machine " + std::to_string(f.machine) + ", not " +
              std::to_string(machine);
  }
  // A static PIE is ET_DYN like a shared object; it differs from a dynamic PIE only in having no
  // interpreter and no DT_NEEDED entries, which the next checks cover.
  if (f.type != ET_DYN) {
    faults += "\n  not position-independent (ELF type " + std::to_string(f.type) + ")";
  }
  if (!f.interpreter.empty()) faults += "\n  asks for a program interpreter: " + f.interpreter;
  if (!f.needed.empty()) {
    faults += "\n  needs shared libraries:";
    for (const auto& n : f.needed) faults += " " + n;
  }
  if (faults.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << binary << faults;
}

}  // namespace e2e
