#include "api/export_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tq {
namespace {

#ifdef _WIN32
SRWLOCK exportLock = SRWLOCK_INIT;
#else
pthread_mutex_t exportLock = PTHREAD_MUTEX_INITIALIZER;
#endif

}  // namespace

#ifdef _WIN32
ExportLock::ExportLock() {
    AcquireSRWLockExclusive(&exportLock);
}
ExportLock::~ExportLock() {
    ReleaseSRWLockExclusive(&exportLock);
}
#else
ExportLock::ExportLock() {
    pthread_mutex_lock(&exportLock);
}
ExportLock::~ExportLock() {
    pthread_mutex_unlock(&exportLock);
}
#endif

}  // namespace tq
