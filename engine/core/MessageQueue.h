#pragma once
// Callback messages from other threads: the only way in. Any thread may post; the main thread
// takes them all at the start of a frame and delivers each to the named scene object.
#include <mutex>
#include <string>
#include <vector>

namespace engine {

struct CallbackMessage {
    std::string object;  // name of the receiving scene object
    std::string name;    // the operation to run
    std::string text;    // its one argument
};

class MessageQueue {
public:
    void post(CallbackMessage message);
    std::vector<CallbackMessage> take_all();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<CallbackMessage> m_messages;
};

}  // namespace engine
