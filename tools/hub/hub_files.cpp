#include "hub_files.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorvane::hub_tool {

std::optional<std::string> read_hub_uid(const std::filesystem::path &hub_dir) {
    const std::optional<std::string> text = platform::read_regular_file(hub_dir / "hub.json");
    if (!text) return std::nullopt;
    nlohmann::json doc;
    try {
        doc = utils::parse_json_bounded(*text);
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    const auto hub = doc.find("hub");
    if (hub == doc.end() || !hub->is_object()) return std::nullopt;
    const auto uid = hub->find("uid");
    if (uid == hub->end() || !uid->is_string() || uid->get_ref<const std::string &>().empty()) return std::nullopt;
    return uid->get<std::string>();
}

void write_pubkey_file(const std::filesystem::path &hub_dir, const std::string &key) {
    const std::filesystem::path target = hub_dir / "hub.pubkey";
    std::string temp = (hub_dir / ".hub.pubkey.XXXXXX").string();
    const auto fail = [&](const char *step) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write '" + target.string() + "': " + step + ": " + std::strerror(err));
    };
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw std::runtime_error("cannot write '" + target.string() + "': " + std::strerror(err));
    }
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        fail("sync");
    }
    if (::close(fd) != 0) fail("close");
    if (::rename(temp.c_str(), target.c_str()) != 0) fail("rename");
}

} // namespace quorvane::hub_tool
