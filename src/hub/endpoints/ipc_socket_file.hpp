#pragma once
// The file a bound ipc:// socket made. libzmq leaves a named ipc:// socket's
// file behind when the socket closes; its owner removes it after the close,
// and only while the path still names that very socket (device and inode),
// never a file that another process bound or put there since.
//
// One owner thread; not shared.
#include <sys/types.h>

#include <string>

namespace quorvane::hub {

class IpcSocketFile {
  public:
    // Notes the file behind `bound_endpoint` (ZMQ_LAST_ENDPOINT after a
    // bind); anything but a named ipc:// socket file is ignored.
    void take(const std::string &bound_endpoint);
    // Removes the noted file if the path still names it; call once the
    // socket and its context are closed.
    void remove();

  private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace quorvane::hub
