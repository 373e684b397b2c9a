// The mount's extended-attribute handlers; the pin attribute reaches the
// engine's pins, every other "user." name the attribute store, and names
// outside that namespace are not supported. All answer on the FUSE thread.

#include <string>
#include <string_view>

#include "handlers.hpp"
#include "korvel_core/utf8.hpp"
#include "korvel_linux/adapter/adapter.hpp"
#include "korvel_linux/adapter/xattr.hpp"

namespace korvel_linux::wire::handlers {
namespace {

// Answers a value by the size protocol: 0 asks for its length, too small a
// buffer is ERANGE.
void answer_sized(Reply& reply, std::string_view value, size_t size) {
  if (size == 0) return reply.xattr(value.size());
  if (size < value.size()) return reply.err(ERANGE);
  reply.buf(value.data(), value.size());
}

}  // namespace

void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  guarded("getxattr", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(ENOENT);
    if (!korvel_core::utf8::valid(name)) return reply.err(ENODATA);
    if (!adapter::xattr::supported(name)) return reply.err(EOPNOTSUPP);
    auto value = wire.adapter()->attributes().get(*path, name);
    if (!value) return reply.err(ENODATA);
    answer_sized(reply, *value, size);
  });
}

void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  guarded("setxattr", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(ENOENT);
    if (!korvel_core::utf8::valid(name)) return reply.err(EINVAL);
    if (!adapter::xattr::supported(name)) return reply.err(EOPNOTSUPP);
    reply.err(wire.adapter()->attributes().set(*path, name, std::string_view(value, size), flags));
  });
}

void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  guarded("listxattr", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(ENOENT);
    answer_sized(reply, wire.adapter()->attributes().list(*path), size);
  });
}

void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  guarded("removexattr", [&] {
    Reply reply(req, {ino});
    auto& wire = *mount_of(req).wire();
    auto path = wire.path(ino);
    if (!path) return reply.err(ENOENT);
    if (!korvel_core::utf8::valid(name)) return reply.err(EINVAL);
    if (!adapter::xattr::supported(name)) return reply.err(EOPNOTSUPP);
    if (name == adapter::xattr::pin_name) {
      wire.adapter()->pins().unpin(*path);
      return reply.ok();
    }
    reply.err(wire.adapter()->xattr().remove(*path, name));
  });
}

}  // namespace korvel_linux::wire::handlers
