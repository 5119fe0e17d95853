/*
 * Builds object trees from JSON, runs their hooks in a fixed order, updates them each frame and
 * destroys them in two stages. Both instantiate and load go through instantiate_all, which builds
 * the trees, sets fields, attaches the trees and then runs awake and on_enable. destroy runs the
 * closing hooks at once but only moves the memory to dead lists, which collect_destroyed empties,
 * so pointers in use during a pass stay valid until then. start and update come from
 * update_components, and start waits for the first load.
 */
#include "engine/scene/Scene.h"

#include <fstream>
#include <sstream>

#include "engine/core/Errors.h"
#include "engine/json/Json.h"
#include "engine/log/Log.h"
#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Fields.h"
#include "engine/scene/SceneInternal.h"

namespace engine {

namespace {
// 32u << 20 is 33,554,432 bytes, or 32 MiB.
constexpr std::size_t kSceneFileMaxBytes = 32u << 20;

// Function-local statics are built on first use, so a hook can be added before any Scene exists;
// all scenes share the list.
std::vector<std::function<void()>>& after_first_scene_hooks() {
    static const ThreadCheck thread("Scene's start-up hooks");
    thread.check();
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

// A fields entry waiting for its whole tree to exist. It borrows the JSON, so the source tree must
// outlive the deserialize pass in instantiate_all.
struct PendingFields {
    Component* component;
    const nlohmann::json* fields;
    SceneObject* root;
};
}  // namespace

Scene::Scene() : m_impl(std::make_unique<Impl>()) {}

// roots() hands back a copy, which matters because destroy erases from the real root list while
// the loop runs.
Scene::~Scene() {
    m_impl->thread.check();
    // Destroy hooks run for what is still alive, then everything is freed.
    for (auto* root : roots()) destroy(root);
    collect_destroyed();
}

// The parent's child list or the root list owns the new object; the returned pointer only borrows
// it. Observers are not told about objects made this way.
SceneObject* Scene::create_object(std::string name, SceneObject* parent) {
    m_impl->thread.check();
    std::unique_ptr<SceneObject> object(new SceneObject(*this, std::move(name)));
    SceneObject* raw = object.get();
    if (parent) {
        raw->m_parent = parent;
        parent->m_children.push_back(std::move(object));
    } else {
        m_impl->roots.push_back(std::move(object));
    }
    return raw;
}

SceneObject* Scene::find_active(std::string_view name) const {
    m_impl->thread.check();
    std::function<SceneObject*(SceneObject*)> walk = [&](SceneObject* object) -> SceneObject* {
        // An inactive object hides its whole subtree. As the walk starts at the roots, checking
        // active_self at each level amounts to active in the hierarchy.
        if (!object->active_self() || object->is_destroyed()) return nullptr;
        if (object->name() == name) return object;
        for (auto* child : object->children())
            if (auto* found = walk(child)) return found;
        return nullptr;
    };
    for (auto& root : m_impl->roots)
        if (auto* found = walk(root.get())) return found;
    return nullptr;
}

namespace {

std::string member_path(const std::string& where, const char* member) { return where + "." + member; }

// Builds objects and components of a tree without running any hook.
std::unique_ptr<SceneObject> build_tree(Scene& scene, const nlohmann::json& tree, SceneObject* root,
                                        std::vector<PendingFields>& pending, const std::string& where,
                                        const std::function<std::unique_ptr<SceneObject>(std::string)>& make) {
    if (!tree.is_object()) throw FormatError(where + ": an object template must be a JSON object");
    std::string name = tree.value("name", std::string("SceneObject"));
    auto object = make(name);
    // Set before components are added, so refresh returns early for them and no hook sees a
    // half-built object.
    SceneAccess::set_building(*object, true);
    // Children get the topmost object as root, so a reference deep in the tree is resolved from
    // the template's root and not from its own object.
    SceneObject* self_root = root ? root : object.get();
    if (auto it = tree.find("active"); it != tree.end()) {
        if (!it->is_boolean()) throw FormatError(member_path(where, "active") + " must be true or false");
        object->set_active(it->get<bool>());
    }
    if (auto it = tree.find("keep"); it != tree.end()) {
        if (!it->is_boolean()) throw FormatError(member_path(where, "keep") + " must be true or false");
        object->set_keep_across_scene_loads(it->get<bool>());
    }
    if (auto it = tree.find("position"); it != tree.end()) {
        if (!it->is_array() || it->size() != 3 || !(*it)[0].is_number() || !(*it)[1].is_number() ||
            !(*it)[2].is_number())
            throw FormatError(member_path(where, "position") + " must be [x, y, z]");
        object->local_position = {(*it)[0].get<float>(), (*it)[1].get<float>(), (*it)[2].get<float>()};
    }
    if (auto it = tree.find("components"); it != tree.end()) {
        if (!it->is_array()) throw FormatError(member_path(where, "components") + " must be a list");
        for (const auto& entry : *it) {
            if (!entry.is_object() || !entry.contains("type") || !entry.at("type").is_string())
                throw FormatError(where + ": every component needs a \"type\" name");
            auto type = entry.at("type").get<std::string>();
            Component* component = object->add_component(type);  // building: no hooks yet
            if (auto en = entry.find("enabled"); en != entry.end() && en->is_boolean())
                component->set_enabled(en->get<bool>());
            if (auto fields = entry.find("fields"); fields != entry.end()) {
                if (!fields->is_object()) throw FormatError(where + ": fields of " + type + " must be an object");
                pending.push_back({component, &*fields, self_root});
            }
        }
    }
    if (auto it = tree.find("children"); it != tree.end()) {
        if (!it->is_array()) throw FormatError(member_path(where, "children") + " must be a list");
        for (const auto& child_tree : *it) {
            // Error paths grow with depth: a child "Title" under "Menu" is reported as
            // "Menu/Title", and a bad flag on it as "Menu/Title.active".
            auto child = build_tree(scene, child_tree, self_root, pending,
                                    where + "/" + child_tree.value("name", std::string("?")), make);
            SceneAccess::adopt(*object, std::move(child));
        }
    }
    return object;
}

void finish_building(SceneObject& object, std::vector<SceneObject*>& built) {
    SceneAccess::set_building(object, false);
    built.push_back(&object);
    for (auto* child : object.children()) finish_building(*child, built);
}

}  // namespace

SceneObject* Scene::instantiate(const ObjectTemplate& object_template, SceneObject* parent) {
    return instantiate(object_template.tree(), parent);
}

SceneObject* Scene::instantiate(const nlohmann::json& tree, SceneObject* parent) {
    m_impl->thread.check();
    std::vector<const nlohmann::json*> trees{&tree};
    auto made = instantiate_all(trees, parent);
    return made.empty() ? nullptr : made.front();
}

// Until the trees are attached, built_roots owns them: if building or deserialize throws, they are
// freed and neither the parent nor the root list has changed. Attaching comes before the hooks, so
// awake can already reach objects from every tree in the batch.
std::vector<SceneObject*> Scene::instantiate_all(const std::vector<const nlohmann::json*>& trees, SceneObject* parent) {
    std::vector<PendingFields> pending;
    std::vector<std::unique_ptr<SceneObject>> built_roots;
    auto make = [this](std::string name) {
        return std::unique_ptr<SceneObject>(new SceneObject(*this, std::move(name)));
    };
    for (const auto* tree : trees)
        built_roots.push_back(build_tree(*this, *tree, nullptr, pending, tree->value("name", std::string("?")), make));
    // Fields are set once the whole tree exists, so references resolve to any object in it.
    for (auto& entry : pending) {
        Fields fields(*entry.fields, entry.root);
        entry.component->deserialize(fields);
    }
    std::vector<SceneObject*> out, built;
    for (auto& object : built_roots) {
        SceneObject* raw = object.get();
        out.push_back(raw);
        if (parent) SceneAccess::adopt(*parent, std::move(object));
        else m_impl->roots.push_back(std::move(object));
    }
    // Flags are cleared over all trees before observers or hooks run, as refresh would skip an
    // object still marked as building.
    for (auto* raw : out) finish_building(*raw, built);
    for (auto* object : built)
        for (auto& observer : m_impl->observers) run_guarded("", [&] { observer(*object); });
    for (auto* raw : out) scene_internal::refresh_subtree(*raw);
    return out;
}

void Scene::destroy(SceneObject* object) {
    m_impl->thread.check();
    if (!object || object->is_destroyed()) return;
    std::vector<SceneObject*> subtree;
    scene_internal::collect_subtree(*object, subtree);
    // Children first, as their parent stops existing around them.
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
        SceneObject* o = *it;
        for (auto* component : o->components()) {
            if (SceneAccess::effective(*component)) {
                // Cleared first, so a set_enabled(false) made inside on_disable does not run the
                // hook a second time.
                SceneAccess::effective(*component) = false;
                run_guarded("", [&] { component->on_disable(); });
            }
            // A component whose object was never active has not had awake, so it gets no
            // on_destroy.
            if (SceneAccess::awoken(*component)) run_guarded("", [&] { component->on_destroy(); });
            SceneAccess::mark_destroyed(*component);
        }
        SceneAccess::mark_destroyed(*o);
    }
    auto& list = object->parent() ? SceneAccess::children(*object->parent()) : m_impl->roots;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == object) {
            // Only the top object moves; it still owns its children, so the whole subtree is freed
            // with it. The loop must stop after the erase, which invalidates the iterator.
            m_impl->dead_objects.push_back(std::move(*it));
            list.erase(it);
            break;
        }
    }
}

void Scene::destroy(Component* component) {
    m_impl->thread.check();
    if (!component || !component->is_alive()) return;
    if (SceneAccess::effective(*component)) {
        SceneAccess::effective(*component) = false;
        run_guarded("", [&] { component->on_disable(); });
    }
    if (SceneAccess::awoken(*component)) run_guarded("", [&] { component->on_destroy(); });
    SceneAccess::mark_destroyed(*component);
    SceneObject* owner = SceneAccess::object(*component);
    auto& list = SceneAccess::components(*owner);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == component) {
            m_impl->dead_components.push_back(std::move(*it));
            list.erase(it);
            break;
        }
    }
}

void Scene::load(const nlohmann::json& scene_file) {
    m_impl->thread.check();
    // Checked before any root is destroyed, so a file without an "objects" list leaves the current
    // scene as it was.
    if (!scene_file.is_object() || !scene_file.contains("objects") || !scene_file.at("objects").is_array())
        throw FormatError("a scene file needs an \"objects\" list");
    for (auto* root : roots())
        if (!root->keep_across_scene_loads()) destroy(root);
    std::vector<const nlohmann::json*> trees;
    for (const auto& tree : scene_file.at("objects")) trees.push_back(&tree);
    instantiate_all(trees, nullptr);
    if (!m_first_scene_loaded) {
        // Set before the hooks run, so a hook that itself calls load does not start the hooks
        // again.
        m_first_scene_loaded = true;
        for (auto& hook : after_first_scene_hooks()) run_guarded("", hook);
    }
}

void Scene::load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IoError("cannot open scene file " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    nlohmann::json parsed;
    // The size and nesting limits go to the parser. Its errors are rethrown as FormatError with
    // the path added, so syntax and shape errors reach the caller as one type.
    try {
        parsed = json::parse_unordered(buffer.str(), {}, {kSceneFileMaxBytes, json::kDefaultMaxDepth});
    } catch (const json::JsonParseError& e) {
        throw FormatError("scene file " + path + ": " + e.what());
    }
    load(parsed);
}

void Scene::add_after_first_scene_hook(std::function<void()> hook) {
    after_first_scene_hooks().push_back(std::move(hook));
}
void Scene::clear_after_first_scene_hooks() { after_first_scene_hooks().clear(); }

void Scene::add_instantiation_observer(InstantiationObserver observer) {
    m_impl->thread.check();
    m_impl->observers.push_back(std::move(observer));
}

std::vector<SceneObject*> Scene::roots() const {
    m_impl->thread.check();
    std::vector<SceneObject*> out;
    for (auto& root : m_impl->roots) out.push_back(root.get());
    return out;
}

void Scene::update_components() {
    m_impl->thread.check();
    // A snapshot: components added or destroyed during this pass are handled safely.
    std::vector<Ref<Component>> snapshot;
    // Goes from parents to children and skips inactive subtrees. Refs are stored, so a component
    // destroyed later in the pass reads as null and is passed over; one created by a hook waits
    // for the next call.
    std::function<void(SceneObject*)> walk = [&](SceneObject* object) {
        if (!object->active_in_hierarchy()) return;
        for (auto* component : object->components()) snapshot.emplace_back(component);
        for (auto* child : object->children()) walk(child);
    };
    for (auto* root : roots()) walk(root);
    for (auto& ref : snapshot) {
        Component* component = ref.get();
        if (!component) continue;
        SceneAccess::purge(*component);
        if (!component->is_active_and_enabled() || !SceneAccess::effective(*component)) continue;
        if (!SceneAccess::started(*component)) {
            // The started flag stays false here, so start is tried again each frame until a scene
            // has loaded.
            if (!m_first_scene_loaded) continue;
            SceneAccess::started(*component) = true;
            run_guarded("", [&] { component->start(); });
            // start may destroy or disable its own component, and then update must not follow.
            if (!ref.get() || !component->is_active_and_enabled()) continue;
        }
        run_guarded("", [&] { component->update(); });
    }
}

void Scene::collect_destroyed() {
    m_impl->thread.check();
    // Freeing can destroy more (destructors), so loop until nothing is left.
    while (!m_impl->dead_objects.empty() || !m_impl->dead_components.empty()) {
        // The lists are moved out first, because a destructor that destroys something adds to the
        // members while these locals are being cleared; the outer loop then picks up the new
        // entries.
        auto objects = std::move(m_impl->dead_objects);
        auto components = std::move(m_impl->dead_components);
        m_impl->dead_objects.clear();
        m_impl->dead_components.clear();
        // Components go before objects, so one destroyed on its own is freed while an owner that
        // died in the same batch still exists.
        components.clear();
        objects.clear();
    }
}

}  // namespace engine
