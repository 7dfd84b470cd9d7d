#pragma once
// One reader session of the tool: the library's context, opened once and
// kept for every command of a one-shot call, a script or the shell, so that
// a card image read by one command can be edited and written by the next.

#include <string>

#include "output.h"
#include "status.h"

namespace tq::tool {

class Session {
  public:
    explicit Session(ConnectionOptions options) : options_(options) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ConnectionOptions& Options() const { return options_; }

    // Makes sure the library holds a context connected to the reader, opening
    // one (with its three beeps) when there is none. Returns -1 when
    // connected; otherwise reports the failure and returns the exit code.
    int Connect(Output& out);
    // A fresh context (TQOpen): drops any card image. Returns TQOpen's result.
    short Open();
    // Ends the context and frees the port (TQClose).
    void Close();

    // True while the card image holds edits that were not written: commands
    // that would read the card anew (and so drop them) say so.
    bool pendingEdits = false;
    // True when the process runs a single command: edits cannot outlive it.
    bool oneShot = true;
    // False until a command of this context may have loaded a card image
    // (only the commands that go straight to the trailers or the reader
    // leave it false): hints about a stale image are kept for when one is.
    bool imageMayBeHeld = false;

  private:
    ConnectionOptions options_;
    bool hasContext_ = false;
    bool connected_ = false;
};

}  // namespace tq::tool
