// Win32 backend of the serial port layer: synchronous COM port I/O.

#include <windows.h>

#include <cstdio>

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

bool ClaimPort(int index) {
    char name[64];
    std::snprintf(name, sizeof name, "Local\\tqcardreader-COM%d", index + 1);
    HANDLE claim = CreateMutexA(nullptr, FALSE, name);
    if (claim == nullptr) {
        return true;  // no claim to be had: the open's own sharing rule stands alone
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

bool OpenPort(std::uint32_t baudRate) {
    if (CurrentPort >= kPortTableSize) {
        return false;
    }
    if (PortTable[CurrentPort] != kNoPort) {
        return true;
    }
    if (!ClaimPort(CurrentPort)) {
        return false;
    }
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(CurrentPort) + 1);
    HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    PortTable[CurrentPort] = handle;
    if (handle == INVALID_HANDLE_VALUE) {
        ReleaseClaim(CurrentPort);
        return false;
    }
    SetCommMask(handle, EV_RXCHAR | EV_TXEMPTY);
    if (ConfigurePortState(handle, baudRate) && SetupComm(handle, kPortQueueSize, kPortQueueSize) &&
        ConfigureTimeouts(handle)) {
        PurgeComm(handle, kPurgeAll);
        return true;
    }
    GetLastError();
    ClearErrors(handle, nullptr);
    CloseHandle(handle);
    PortTable[CurrentPort] = kNoPort;
    ReleaseClaim(CurrentPort);
    return false;
}

bool ClosePort(std::uint16_t portNumber) {
    CurrentPort = static_cast<std::uint16_t>(portNumber - 1);
    if (CurrentPort >= kPortTableSize) {
        return false;
    }
    if (!CloseHandle(PortTable[CurrentPort])) {
        return false;
    }
    PortTable[CurrentPort] = kNoPort;
    ReleaseClaim(CurrentPort);
    return true;
}

void SleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

std::uint32_t CCommunication::WritePort(const std::uint8_t* data, std::uint16_t length) {
    HANDLE handle = CurrentPortHandle();
    ClearErrors(handle, nullptr);
    PurgeComm(handle, kPurgeAll);
    DWORD written = 0;
    if (!WriteFile(handle, data, length, &written, nullptr)) {
        return 0;
    }
    return written;
}

std::uint32_t CCommunication::ReadPort(std::uint8_t* buffer, std::uint16_t length) {
    HANDLE handle = CurrentPortHandle();
    ClearErrors(handle, nullptr);
    DWORD read = 0;
    if (!ReadFile(handle, buffer, length, &read, nullptr)) {
        return 0;
    }
    return read;
}

std::uint32_t CCommunication::BytesQueued() {
    HANDLE handle = CurrentPortHandle();
    if (handle == kNoPort) {
        return 0;
    }
    COMSTAT status{};
    ClearErrors(handle, &status);
    return status.cbInQue;
}

bool CCommunication::PurgePort() {
    HANDLE handle = CurrentPortHandle();
    if (handle == kNoPort) {
        return false;
    }
    return PurgeComm(handle, kPurgeAll) != 0;
}

}  // namespace tq
