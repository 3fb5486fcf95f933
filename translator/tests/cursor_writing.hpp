// The cursor file written as the upstream writes it: on a pool thread of its
// own, with the test's thread standing in for the upstream's. settle() waits
// until every write asked for has landed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "upstream/cursor_writer.hpp"

namespace driftwire::test {

class CursorWriting {
 public:
  explicit CursorWriting(std::string path) : file_(std::move(path)) {}

  CursorFile& file() { return file_; }
  CursorWriter& writer() { return writer_; }

  void settle() {
    boost::asio::co_spawn(home_, writer_.settle(), boost::asio::detached);
    home_.restart();
    home_.run();
  }

 private:
  boost::asio::thread_pool blocking_{1};
  boost::asio::io_context home_;
  CursorFile file_;
  CursorWriter writer_{file_, home_.get_executor(), blocking_.get_executor()};
};

}  // namespace driftwire::test
