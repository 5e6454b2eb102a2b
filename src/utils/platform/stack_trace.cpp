// Stack trace printer. Runs while the process may be failing: every piece of
// output is formatted into a fixed stack buffer and written with one fwrite,
// nothing goes through the logger, and no exception escapes.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "utils/debug_info.hpp"
#include "utils/format_tools.hpp"
#include "utils/platform.hpp"
#include "utils/platform/stack_trace_internal.hpp"

namespace quorvane::debug {

namespace {

// backtrace fills the array from the innermost frame outwards, so a deeper stack loses its
// outermost callers.
constexpr int kMaxFrames = 200;
constexpr size_t kPieceBuffer = 2048;
constexpr size_t kToolLineBuffer = 1024;

constexpr std::string_view kUnknownModule = "[unknown]";
constexpr std::string_view kCouldNotResolve = "[could not resolve]";
constexpr std::string_view kUnknownBinary = "[could not resolve - unknown binary]";
constexpr std::string_view kNotProcessed = "[not processed by external tools]";

// What is known of one frame. Empty strings and zero addresses mean "unknown", and the printing
// code picks its wording by them. index equals the position in the frames vector, which
// resolve_frames relies on.
struct FrameMeta {
    int32_t index = 0;
    uint64_t address = 0;
    uint64_t offset = 0; // address - module_base when the base is known
    uint64_t symbol_address = 0;
    std::string symbol;
    std::string module_path;
    std::string module_name;
    uint64_t module_base = 0;
};

// One formatted piece: cut at the buffer size, no allocation. Format errors
// propagate to print_stack_trace, which reports them.
template <typename... Args>
void write_piece(fmt::format_string<Args...> f, Args &&...args) {
    char buf[kPieceBuffer] = {};
    const auto res = fmt::format_to_n(buf, sizeof buf, f, std::forward<Args>(args)...);
    // format_to_n returns the length the full text would have had, not what it stored: a 3000-byte
    // text gives 3000 while buf holds 2048. Without the min, fwrite would read past the buffer.
    std::fwrite(buf, 1, std::min(res.size, sizeof buf), stderr);
}

// For fixed text without arguments. A format failure here is swallowed, so losing a separator does
// not end the trace, whereas write_piece lets it propagate.
[[maybe_unused]] bool safe_format_to_stderr(fmt::format_string<> f) noexcept {
    try {
        write_piece(f);
        return true;
    } catch (...) {
        return false;
    }
}

// __cxa_demangle returns a malloc'ed buffer that the caller must free. When it fails, the raw name
// is returned unchanged.
std::string demangle(const char *raw) {
    int status = -1;
    char *out = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && out != nullptr) {
        std::string s(out);
        std::free(out);
        return s;
    }
    std::free(out);
    return raw;
}

FrameMeta describe_frame(int index, void *addr) {
    FrameMeta f;
    f.index = index;
    // Both start as the raw address, so a frame that dladdr cannot place still has a usable
    // offset.
    f.address = f.offset = reinterpret_cast<uint64_t>(addr);
    Dl_info info{};
    // dladdr reports failure with 0, unlike most C calls. It may also succeed with a null
    // dli_sname when it finds a module but no symbol covering the address.
    if (dladdr(addr, &info) == 0) return f;
    if (info.dli_sname != nullptr) f.symbol = demangle(info.dli_sname);
    f.symbol_address = reinterpret_cast<uint64_t>(info.dli_saddr);
    if (info.dli_fname != nullptr) {
        f.module_path = info.dli_fname;
        f.module_name = std::string(format_tools::filename_only(f.module_path));
        f.module_base = reinterpret_cast<uint64_t>(info.dli_fbase);
        // Position inside the module, independent of where it was loaded: address 0x7f0000001234
        // with base 0x7f0000000000 gives 0x1234.
        if (f.module_base != 0) f.offset = f.address - f.module_base;
    }
    return f;
}

// Each frame gets the best text at hand: symbol with distance, symbol alone, the backtrace_symbols
// line, the module, then a placeholder. symbols may be null, since backtrace_symbols can run out
// of memory.
void print_first_section(const std::vector<FrameMeta> &frames, char **symbols, int count) {
    safe_format_to_stderr("Stack Trace (most recent call first):\n");
    for (const auto &f : frames) {
        // The width 18 counts the "0x", so addresses show 16 digits: 0x401136 prints as
        // 0x0000000000401136.
        write_piece("  #{:02}  {:#018x}  ", f.index, f.address);
        if (!f.symbol.empty() && f.symbol_address != 0) {
            write_piece("{} + {:#x}", f.symbol, f.address - f.symbol_address);
        } else if (!f.symbol.empty()) {
            write_piece("{}", f.symbol);
        } else if (symbols != nullptr && f.index < count && symbols[f.index] != nullptr) {
            write_piece("{}", symbols[f.index]);
        } else if (!f.module_name.empty()) {
            write_piece("(module: {} @ {:#018x} + {:#x})", f.module_name, f.module_base, f.offset);
        } else {
            safe_format_to_stderr("[symbol unknown]");
        }
        safe_format_to_stderr("\n");
    }
}

// Resolution text per frame index; modules run through addr2line in key order.
std::map<int, std::string> resolve_frames(const std::vector<FrameMeta> &frames, const std::string &exe_path) {
    // Grouping by module lets one addr2line run answer all frames of that module instead of
    // starting a process per frame.
    std::map<std::string, std::vector<int>> groups;
    for (const auto &f : frames) {
        // A frame without a module path is tried against the executable; only when that name is
        // empty too does it land under the unknown key, which is never passed to the tool.
        std::string key = !f.module_path.empty() ? f.module_path
                          : !exe_path.empty()    ? exe_path
                                                 : std::string(kUnknownModule);
        groups[key].push_back(f.index);
    }
    std::map<int, std::string> resolved;
    for (const auto &[key, indices] : groups) {
        if (key == kUnknownModule) {
            for (int i : indices) resolved[i] = std::string(kUnknownBinary);
            continue;
        }
        std::vector<uint64_t> offsets;
        offsets.reserve(indices.size());
        for (int i : indices) offsets.push_back(frames[static_cast<size_t>(i)].offset);
        const auto texts = internal::resolve_with_addr2line(key, offsets);
        // texts is empty when addr2line is not installed. Those frames then stay out of the map,
        // and print_second_section shows them as not processed.
        for (size_t j = 0; j < texts.size() && j < indices.size(); ++j) {
            const bool usable = !texts[j].empty() && texts[j].find("??") == std::string::npos;
            resolved[indices[j]] = usable ? texts[j] : std::string(kCouldNotResolve);
        }
    }
    return resolved;
}

void print_second_section(const std::vector<FrameMeta> &frames, const std::map<int, std::string> &resolved) {
    safe_format_to_stderr("\n--- External Symbol Resolution ---\n");
    for (const auto &f : frames) {
        const auto it = resolved.find(f.index);
        // r and the views cut from it point into the map's strings or a constant; both outlive the
        // loop, so nothing is copied.
        const std::string_view r = it != resolved.end() ? std::string_view(it->second) : kNotProcessed;

        // "function at file:line", or "function (location)", or neither.
        std::string_view func = r;
        std::string_view loc;
        // "main at /src/a.cpp:12" has " at " at position 4: func becomes "main" and loc starts at
        // 8, giving "/src/a.cpp:12".
        if (const auto at = r.find(" at "); at != std::string_view::npos) {
            func = r.substr(0, at);
            loc = r.substr(at + 4);
        } else if (const auto open = r.find('('), close = r.rfind(')');
                   open != std::string_view::npos && close != std::string_view::npos && open < close) {
            // For "f (a.c:3)" the brackets sit at 2 and 8: func is "f " before trimming, and loc
            // is the five characters between them.
            func = r.substr(0, open);
            while (!func.empty() && (func.back() == ' ' || func.back() == '\t')) func.remove_suffix(1);
            loc = r.substr(open + 1, close - open - 1);
        }

        write_piece("  #{:02} -> {:#018x} ", f.index, f.address);
        safe_format_to_stderr("[");
        if (func.empty() || func == kCouldNotResolve || func == kUnknownBinary) {
            write_piece("{}", r);
        } else {
            // Without a symbol address the distance is counted from the module base, or is the raw
            // address when no base is known.
            const uint64_t distance = f.symbol_address != 0 ? f.address - f.symbol_address : f.offset;
            write_piece("{} + {:#x}", func, distance);
        }
        if (!loc.empty()) write_piece(" at {}", loc);
        if (!f.module_name.empty()) {
            write_piece(" , (module: {} base: {:#018x}, offset: {:#x})", f.module_name, f.module_base, f.offset);
        }
        safe_format_to_stderr("]\n");
    }
}

} // namespace

namespace internal {

// Walks PATH as a shell would, an empty entry meaning the current folder: "/usr/bin::/bin" tries
// "/usr/bin", "." and "/bin" in that order. An unset or empty PATH finds nothing.
bool find_in_path(std::string_view name) {
    const char *env = std::getenv("PATH");
    if (env == nullptr || *env == '\0') return false;
    const std::string_view path(env);
    size_t pos = 0;
    while (pos < path.size()) { // a trailing colon ends the walk: no "." after it
        auto end = path.find(':', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string dir(path.substr(pos, end - pos));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// Returns one text per address in the same order, or an empty vector when the tool is not on PATH.
// If the pipe cannot be opened the texts are all empty, which resolve_frames turns into "could not
// resolve".
std::vector<std::string> resolve_with_addr2line(std::string_view module_path, std::span<const uint64_t> addresses) {
    if (!find_in_path("addr2line")) return {};

    // Single-quoted for the shell: ' becomes '\'' so the path stays one word.
    std::string cmd = "addr2line -f -C -e '";
    for (char c : module_path) {
        if (c == '\'') cmd += "'\\''";
        else cmd += c;
    }
    cmd += '\'';
    for (uint64_t a : addresses) cmd += fmt::format(" 0x{:x}", a);

    const size_t n = addresses.size();
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return std::vector<std::string>(n);

    std::vector<std::string> lines;
    char buf[kToolLineBuffer];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        size_t len = std::strlen(buf);
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) --len;
        lines.emplace_back(buf, len);
    }
    pclose(pipe); // exit status unused: the lines say what was resolved

    std::vector<std::string> out(n);
    if (lines.size() >= 2 * n) {
        for (size_t k = 0; k < n; ++k) out[k] = lines[2 * k] + " at " + lines[2 * k + 1];
    } else {
        for (size_t k = 0; k < n && k < lines.size(); ++k) out[k] = lines[k];
    }
    return out;
}

} // namespace internal

// Captures the addresses, describes and prints them from in-process data, then optionally adds the
// addr2line section. Exceptions from any stage end in the handlers below, which use plain fputs
// with no formatting that could fail again.
void print_stack_trace(bool use_external_tools) {
    try {
        void *addrs[kMaxFrames] = {};
        // These are return addresses, so a resolved line can be the one after the actual call.
        const int count = backtrace(addrs, kMaxFrames);
        if (count <= 0) {
            safe_format_to_stderr("  [No stack frames available]\n");
            return;
        }
        // One malloc'ed block holds both the array and its strings: a single free releases it, and
        // the entries must not be freed one by one.
        char **symbols = backtrace_symbols(addrs, count);
        std::string exe_path;
        std::vector<FrameMeta> frames;
        try {
            exe_path = platform::get_executable_name(true);
            frames.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) frames.push_back(describe_frame(i, addrs[i]));
            print_first_section(frames, symbols, count);
        } catch (...) {
            // symbols is a raw pointer, so it is freed here before the outer handlers report the
            // error.
            std::free(symbols);
            throw;
        }
        std::free(symbols);
        // Pushes the first section out before any child process starts, so it is already visible
        // if addr2line is slow or hangs.
        std::fflush(stderr);
        if (!use_external_tools) return;

        print_second_section(frames, resolve_frames(frames, exe_path));
        std::fflush(stderr);
    } catch (const fmt::format_error &e) {
        std::fputs("Error: Stack trace generation failed with fmt::format_error.\n", stderr);
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
    } catch (const std::bad_alloc &) {
        std::fputs("Error: Stack trace generation failed with std::bad_alloc.\n", stderr);
        std::fflush(stderr);
    } catch (...) {
        std::fputs("Error: Stack trace generation failed with unknown error.\n", stderr);
        std::fflush(stderr);
    }
}

} // namespace quorvane::debug
