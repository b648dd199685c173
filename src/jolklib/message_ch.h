// Receiver queues of the bus transport: `Message`, one inbound message as a
// receiver gets it, and `MessageCh`, the queue that carries references to
// them from the transport's delivery thread to a receiver task.
//
// A MessageCh is shared (std::shared_ptr) between the transport, which keeps
// it in its receiver table for the life of the process, and its receiver.
// The transport offers with TryPutFor, waiting up to a bound for room; at
// capacity 0 the offer completes only once the receiver has taken that very
// message, so the transport knows the receiver holds it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "jolklib/address.h"
#include "jolklib/message.h"
#include "utils/bounded_queue.h"

namespace tavrel::jolk {

// All receivers of one inbound message share its Address and JolkMessage and
// only read them.
struct Message {
  std::string Topic;
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const JolkMessage> Payload;
};

using MessageCh = utils::BoundedQueue<std::shared_ptr<const Message>>;

inline std::shared_ptr<MessageCh> NewMessageCh(std::size_t capacity) {
  return std::make_shared<MessageCh>(capacity);
}

}  // namespace tavrel::jolk
