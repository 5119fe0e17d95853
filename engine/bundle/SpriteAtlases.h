#pragma once
// The atlas request event: a sprite whose atlas is bound late asks for it by tag, and whoever
// subscribed answers through the callback (possibly with nothing, possibly later). Main thread.
#include <functional>
#include <memory>
#include <string>

namespace engine {

class SpriteAtlas;

class SpriteAtlases {
public:
    using Callback = std::function<void(std::shared_ptr<SpriteAtlas>)>;
    using Handler = std::function<void(const std::string& tag, const Callback& callback)>;

    // Subscribes a handler; returns its id for remove().
    static int on_request(Handler handler);
    static void remove(int id);
    // Raises the event: every handler, in subscription order, gets the tag and the callback.
    // False when nobody is subscribed (the callback is not called then). An exception from a
    // handler reaches the caller.
    static bool request(const std::string& tag, const Callback& callback);
    static std::size_t handler_count();

private:
    friend struct TestAccess;
    static void reset_for_tests();
};

}  // namespace engine
