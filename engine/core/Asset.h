#pragma once
// Base of every loadable asset (object templates, text assets, sprites, atlases, manifests).
// Assets are shared: a loaded asset stays valid after its bundle is unloaded.
#include <memory>
#include <string>

namespace engine {

class Asset {
public:
    explicit Asset(std::string name) : m_name(std::move(name)) {}
    virtual ~Asset() = default;
    const std::string& name() const { return m_name; }
    // Short type name, as logs and errors show it ("TextResource", "ObjectTemplate", ...).
    virtual std::string type_name() const = 0;

private:
    std::string m_name;
};

}  // namespace engine
