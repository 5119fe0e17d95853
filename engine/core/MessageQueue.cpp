/*
 * A mutex-guarded list that posts append to and a single swap empties, in posting order.
 */
#include "engine/core/MessageQueue.h"

namespace engine {

void MessageQueue::post(CallbackMessage message) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
}

std::vector<CallbackMessage> MessageQueue::take_all() {
    std::lock_guard lock(m_mutex);
    std::vector<CallbackMessage> out;
    // Messages posted after this swap wait for the next take_all.
    out.swap(m_messages);
    return out;
}

std::size_t MessageQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

}  // namespace engine
