#pragma once
// The frame every export follows: the export lock for the whole call, -1
// without a context or with a null pointer argument, otherwise the
// operation's result.

#include "api/context.h"
#include "api/export_lock.h"

namespace tq {

template <typename Operation>
short WithContext(Operation operation) {
    const ExportLock lock;
    if (CurrentContext == nullptr) {
        return -1;
    }
    return static_cast<short>(operation(*CurrentContext));
}

template <typename Pointer, typename Operation>
short WithContextAndPointer(Pointer pointer, Operation operation) {
    const ExportLock lock;
    if (CurrentContext == nullptr || pointer == nullptr) {
        return -1;
    }
    return static_cast<short>(operation(*CurrentContext));
}

}  // namespace tq
