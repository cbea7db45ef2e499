// From received bytes to queued answers: request heads are read off the
// input and each is answered through the application's respond entry.
#include "server/connection.hpp"

#include "base/diagnostic_log.hpp"
#include "http/exchange.hpp"
#include "http/response_writer.hpp"
#include "server/worker.hpp"

namespace tessel {

bool Connection::output_full() const {
  return queue_.unsent(worker_.output()) >= worker_.limits().pending_output_limit;
}

void Connection::on_input(std::string_view data, bool owned) {
  std::size_t used = 0;
  try {
    used = handle_input(data);
  } catch (...) {
    // Nothing may escape a connection task.
    std::string().swap(in_);
    close();
    return;
  }
  if (close_after_write_) {
    in_.clear();
    return;
  }
  // As nearly always, every byte was answered; an idle connection keeps no buffer.
  if (used == data.size()) {
    if (in_.capacity() > std::string().capacity()) std::string().swap(in_);
    in_.clear();
    held_ = false;
    return;
  }
  if (owned) {
    in_.erase(0, used);
  } else {
    in_.assign(data.substr(used));
  }
  if (in_.empty())
    std::string().swap(in_);  // an idle connection keeps no buffer
  else if (in_.capacity() > 2 * in_.size())
    in_.shrink_to_fit();  // a partial head holds what it needs, not the last read's size
  // Answered once the body in front is out or the queue has room again.
  held_ = (body_ || output_full()) && !in_.empty();
}

std::size_t Connection::handle_input(std::string_view data) {
  std::size_t at = 0;
  // A streamed body goes out before the requests behind it are answered, and
  // no more are answered while the output queue is full.
  while (!close_after_write_ && !body_ && !output_full()) {
    if (at == data.size()) return at;  // all used: the reader would ask for more
    Request request;
    RequestReader::Result next = reader_.next(data, at, request, worker_.fields());
    switch (next.step) {
      case RequestReader::Step::need_more:
        return at;
      case RequestReader::Step::refuse:
        append_error(next.status);
        close_after_write_ = true;
        return data.size();
      case RequestReader::Step::close:
        close_after_write_ = true;
        return data.size();
      case RequestReader::Step::request:
        break;
    }
    // The head is complete: the next one starts its own time-out.
    DeadlineList<Connection>::unlink(this, &Connection::timer);
    waiting_on_ = Wait::none;
    phase_ = Phase::serving;
    // An unread body too large to skip ends the connection, and the answer says so.
    if (next.close_after_answer) next.head.keep_alive = false;
    answer(request, next.head);
    if (next.close_after_answer) close_after_write_ = true;
  }
  return at;
}

void Connection::append_error(unsigned status) {
  refused_ = true;
  write_refusal(status, worker_.output(), worker_.date());
}

// The application writes its answer into the worker's output; what stays
// with the connection is whether it closes afterwards and the body to stream.
void Connection::answer(const Request& request, const ParsedHead& head) {
  std::string& out = worker_.output();
  if (head.expect_continue && request.version == http_1_1) write_continue(out);
  Exchange exchange{out, worker_.date(), head.keep_alive};
  worker_.app().respond(request, exchange);
  if (exchange.abandoned) {
    // Abandoned before any byte of it is sent; earlier pipelined answers still go out.
    log_diagnostic(exchange.failure);  // never waits on standard error
    close_after_write_ = true;
    return;
  }
  if (!exchange.keep_alive) close_after_write_ = true;
  if (exchange.file) start_file_body(std::move(*exchange.file));
}

}  // namespace tessel
