// Win32 backend of the serial port layer: synchronous COM port I/O.

#include <windows.h>

#include <cstdio>

#include "link/os/serial_os.h"
#include "link/serial_port.h"

namespace tq {
namespace {

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

bool ConfigurePortState(HANDLE handle, std::uint32_t baudRate) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    dcb.BaudRate = baudRate;
    dcb.ByteSize = 8;
    dcb.fTXContinueOnXoff = 1;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 1;
    // The reader's frames are binary: whatever flow control, null stripping or
    // error replacement the port reports (the last program's settings, or a
    // terminal's defaults under Wine) would swallow 0x11/0x13 or 0x00 bytes of
    // card data. Parity, stop bits, DTR and the CTS/DSR lines stay as found.
    dcb.fBinary = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fNull = 0;
    dcb.fErrorChar = 0;
    dcb.fDsrSensitivity = 0;
    return SetCommState(handle, &dcb) != 0;
}

bool ConfigureTimeouts(HANDLE handle) {
    COMMTIMEOUTS timeouts{};
    GetCommTimeouts(handle, &timeouts);
    timeouts.ReadIntervalTimeout = port_timeouts::ReadInterval;
    timeouts.ReadTotalTimeoutMultiplier = port_timeouts::ReadTotalMultiplier;
    timeouts.ReadTotalTimeoutConstant = port_timeouts::ReadTotalConstant;
    timeouts.WriteTotalTimeoutMultiplier = port_timeouts::WriteTotalMultiplier;
    timeouts.WriteTotalTimeoutConstant = port_timeouts::WriteTotalConstant;
    return SetCommTimeouts(handle, &timeouts) != 0;
}

// A named object per COM port, held while the port is open: Windows keeps a
// device opened without sharing from every other process, but Wine does not
// between its processes, so two hosts there could share one reader. The
// system closes the handle when the process ends, however it ends.
HANDLE PortClaims[kPortTableSize] = {};

// The claim's access list: this user alone, so that no other user's
// program can open, wait on or take it over. The security calls live in
// advapi32, which the DLL does not import (it imports only kernel32 and the C
// runtime): they are looked up when first needed, and without them the claim
// gets the default access list.
struct SecurityCalls {
    using OpenToken = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
    using TokenInfo = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
    using InitAcl = BOOL(WINAPI*)(PACL, DWORD, DWORD);
    using AddAce = BOOL(WINAPI*)(PACL, DWORD, DWORD, PSID);
    using InitDescriptor = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, DWORD);
    using SetDacl = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL);
    OpenToken openToken = nullptr;
    TokenInfo tokenInfo = nullptr;
    InitAcl initAcl = nullptr;
    AddAce addAce = nullptr;
    InitDescriptor initDescriptor = nullptr;
    SetDacl setDacl = nullptr;

    template <typename F>
    static F Find(HMODULE module, const char* name) {
        // A looked-up address is cast to its known signature.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    SecurityCalls() {
        HMODULE advapi = LoadLibraryA("advapi32.dll");
        if (advapi == nullptr) {
            return;
        }
        openToken = Find<OpenToken>(advapi, "OpenProcessToken");
        tokenInfo = Find<TokenInfo>(advapi, "GetTokenInformation");
        initAcl = Find<InitAcl>(advapi, "InitializeAcl");
        addAce = Find<AddAce>(advapi, "AddAccessAllowedAce");
        initDescriptor = Find<InitDescriptor>(advapi, "InitializeSecurityDescriptor");
        setDacl = Find<SetDacl>(advapi, "SetSecurityDescriptorDacl");
    }
    bool Complete() const {
        return openToken && tokenInfo && initAcl && addAce && initDescriptor && setDacl;
    }
};

bool OwnerOnlyAttributes(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor,
                         unsigned char (&acl)[256], unsigned char (&user)[256]) {
    static const SecurityCalls calls;
    if (!calls.Complete()) {
        return false;
    }
    HANDLE token = nullptr;
    if (!calls.openToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD size = 0;
    const bool gotUser = calls.tokenInfo(token, TokenUser, user, sizeof user, &size) != 0;
    CloseHandle(token);
    if (!gotUser) {
        return false;
    }
    auto* list = reinterpret_cast<ACL*>(acl);
    if (!calls.initAcl(list, sizeof acl, ACL_REVISION) ||
        !calls.addAce(list, ACL_REVISION, MUTEX_ALL_ACCESS,
                      reinterpret_cast<TOKEN_USER*>(user)->User.Sid) ||
        !calls.initDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !calls.setDacl(&descriptor, TRUE, list, FALSE)) {
        return false;
    }
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return true;
}

bool ClaimPort(int index) {
    char name[64];
    std::snprintf(name, sizeof name, "Local\\tqcardreader-COM%d", index + 1);
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_DESCRIPTOR descriptor{};
    unsigned char acl[256] = {};
    unsigned char user[256] = {};
    const bool owned = OwnerOnlyAttributes(attributes, descriptor, acl, user);
    HANDLE claim = CreateMutexA(owned ? &attributes : nullptr, FALSE, name);
    if (claim == nullptr) {
        // Most often ERROR_ACCESS_DENIED: the claim exists and is another
        // user's. Whatever the cause, the port is not ours to open.
        return false;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(claim);
        return false;
    }
    PortClaims[index] = claim;
    return true;
}

void ReleaseClaim(int index) {
    if (PortClaims[index] != nullptr) {
        CloseHandle(PortClaims[index]);
        PortClaims[index] = nullptr;
    }
}

// With fAbortOnError set, a line error stops all I/O until it is cleared.
void ClearErrors(HANDLE handle, COMSTAT* status) {
    DWORD errors = 0;
    ClearCommError(handle, &errors, status);
}

}  // namespace

namespace os {

namespace {
thread_local const char* openFault = "";
thread_local char claimFault[96];
}  // namespace

const char* LastOpenFault() {
    return openFault;
}

PortHandle OpenSerial(int index, std::uint32_t baudRate) {
    openFault = "";
    if (!ClaimPort(index)) {
        std::snprintf(claimFault, sizeof claimFault,
                      "another program holds the port's claim (Local\\tqcardreader-COM%d)",
                      index + 1);
        openFault = claimFault;
        return kNoPort;
    }
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", index + 1);
    HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        openFault = "the port's device cannot be opened (missing, or open in another program)";
        ReleaseClaim(index);
        return kNoPort;
    }
    SetCommMask(handle, EV_RXCHAR | EV_TXEMPTY);
    if (ConfigurePortState(handle, baudRate) && SetupComm(handle, kPortQueueSize, kPortQueueSize) &&
        ConfigureTimeouts(handle)) {
        PurgeComm(handle, kPurgeAll);
        return handle;
    }
    GetLastError();
    openFault = "the port cannot be configured";
    ClearErrors(handle, nullptr);
    CloseHandle(handle);
    ReleaseClaim(index);
    return kNoPort;
}

bool CloseSerial(int index, PortHandle handle) {
    if (!CloseHandle(handle)) {
        return false;
    }
    ReleaseClaim(index);
    return true;
}

std::uint32_t WriteSerial(PortHandle handle, const std::uint8_t* data, std::uint16_t length) {
    ClearErrors(handle, nullptr);
    PurgeComm(handle, kPurgeAll);
    DWORD written = 0;
    if (!WriteFile(handle, data, length, &written, nullptr)) {
        return 0;
    }
    return written;
}

std::uint32_t ReadSerial(PortHandle handle, std::uint8_t* buffer, std::uint16_t length) {
    ClearErrors(handle, nullptr);
    DWORD read = 0;
    if (!ReadFile(handle, buffer, length, &read, nullptr)) {
        return 0;
    }
    return read;
}

std::uint32_t QueuedBytes(PortHandle handle) {
    COMSTAT status{};
    ClearErrors(handle, &status);
    return status.cbInQue;
}

bool PurgeSerial(PortHandle handle) {
    return PurgeComm(handle, kPurgeAll) != 0;
}

}  // namespace os

void SleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

}  // namespace tq
