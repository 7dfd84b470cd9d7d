/*
 * Answers console questions through the Windows API or its POSIX counterpart, chosen at compile
 * time. The free functions keep no state of their own. ProgressLine carries the printed width from
 * constructor to destructor, which blanks that same line, so other terminal output in between
 * would spoil the erasing.
 */
#include "terminal.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace tq::tool {

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool PrepareConsole() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when stdout is a file or pipe, so redirected output reports no colour.
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return false;
    }
    // 0x0004 is ENABLE_VIRTUAL_TERMINAL_PROCESSING; older SDK headers lack the name.
    return SetConsoleMode(out, mode | 0x0004) != 0;
#else
    const char* term = std::getenv("TERM");
    return IsTerminal(stdout) && (term == nullptr || std::strcmp(term, "dumb") != 0);
#endif
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    std::vector<std::string> args;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        // Length -1 makes the size count the terminating NUL: "é" gives 3, and the resize below
        // leaves 2.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        // A failed conversion gives size 0; the lone NUL then becomes an empty argument, so later
        // ones keep their positions.
        std::string arg(size > 0 ? static_cast<std::size_t>(size) : 1U, '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        arg.resize(std::strlen(arg.c_str()));
        args.push_back(arg);
    }
    LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
#endif
    return args;
}

ProgressLine::ProgressLine(const std::string& text) {
    if (!IsTerminal(stderr)) {
        return;
    }
    const std::string line = text + "...";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    width_ = line.size();
}

ProgressLine::~ProgressLine() {
    // Zero means the constructor printed nothing, as when stderr is piped.
    if (width_ == 0) {
        return;
    }
    // Blank the line with spaces rather than an escape sequence, which older
    // Windows consoles print literally.
    std::fputc('\r', stderr);
    for (std::size_t i = 0; i < width_; ++i) {
        std::fputc(' ', stderr);
    }
    std::fputc('\r', stderr);
    std::fflush(stderr);
}

}  // namespace tq::tool
