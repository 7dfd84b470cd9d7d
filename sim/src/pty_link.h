#pragma once
// The module's end of the wire: a pseudo-terminal whose master the module
// talks through, whose slave a host opens as its serial port, and an
// optional symlink to the slave. It keeps the port as a serial device
// would be for each new host: no stale answer bytes, raw mode, exclusive
// use released once the last host has closed it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tq::sim {

class PtyLink {
  public:
    // Told of the port's events ("opened by a host"), for the trace.
    using Note = std::function<void(const std::string&)>;

    explicit PtyLink(Note note) : note_(std::move(note)) {}
    ~PtyLink() { Close(); }
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Opens a new pty (the slave raw unless `cookedSlave`, held open by us so
    // that a host may close and reopen it) and creates `linkPath` if given.
    bool Open(const std::string& linkPath, bool cookedSlave, std::string* error);
    // Removes the link and closes everything.
    void Close();

    const std::string& SlavePath() const { return slavePath_; }

    // Descriptors for the module's poll: the master, an eventfd that Wake()
    // signals, and the watch of the slave's opens and closes (-1 without).
    int Master() const { return master_; }
    int WakeFd() const { return wake_; }
    int WatchFd() const { return watch_; }
    void Wake();
    void ClearWake();

    // Non-blocking reads and writes of the master.
    ssize_t Read(std::uint8_t* buffer, std::size_t size);
    ssize_t Write(const std::uint8_t* bytes, std::size_t size);
    // The line speed the host has set on its side; 0 when unknown.
    std::uint32_t HostLineSpeed() const;

    // Takes the queued opens and closes of the slave; when the last host
    // has let go, readies the port for the next one.
    void DrainWatch();
    // After an answer: without a host on the port nobody will read it, so it
    // is not left queued for the next host to trip over.
    void DropAnswerWithoutHost();

  private:
    bool ReadWatchEvents();
    void DropUnreadAnswers();

    Note note_;
    std::string slavePath_;
    std::string linkPath_;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    int watch_ = -1;
    int hostOpens_ = 0;
};

}  // namespace tq::sim
