#pragma once
// The one lock that serializes every export: held for the whole call, so
// that hosts calling from several threads see the calls one after another.
// Initialised statically (no DllMain, no constructor at load), not
// recursive: no export calls another.

namespace tq {

class ExportLock {
  public:
    ExportLock();
    ~ExportLock();
    ExportLock(const ExportLock&) = delete;
    ExportLock& operator=(const ExportLock&) = delete;
};

}  // namespace tq
