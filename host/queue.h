// A queue of text records that forked writers share with one reader, as the
// fork start method's simple queue. Create it before forking; children put,
// the parent gets. Each record travels whole: two writers never interleave,
// and a writer killed halfway leaves nothing behind. Records may be large.
#pragma once

#include <optional>
#include <string>

namespace plindo::queue {

class SimpleQueue {
 public:
  // Raises plindo::OSError when the channel cannot be made.
  SimpleQueue();
  ~SimpleQueue();
  SimpleQueue(const SimpleQueue&) = delete;
  SimpleQueue& operator=(const SimpleQueue&) = delete;

  // Adds one record; blocks while the reader is too far behind.
  // Raises plindo::OSError when the record cannot be sent.
  void put(const std::string& record);

  // Takes the oldest record, waiting for one without a limit or for at most
  // `timeout` seconds (nullopt on time-out). Pending signal handlers run
  // while it waits and may throw.
  std::optional<std::string> get(std::optional<double> timeout = std::nullopt);

  // True when nothing can be read right now.
  bool empty() const;

  // The reader's descriptor (readable while a record waits), for poll loops.
  int fileno() const { return read_fd_; }

  void close();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace plindo::queue
