// Test support: temporary working directories, files read and written whole,
// and record images built byte by byte the way the data files hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<unsigned char>;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A small tmpfs of `size` ("64k") mounted on a new folder, unmounted at the
// end: for a full disk. `why` is empty once mounted, and says why not where
// mounting is not allowed (a test then skips).
class SmallDisk {
  public:
    explicit SmallDisk(const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string why;
    // Takes every free page with a file of its own, and gives them back.
    void fill();
    void free();

  private:
    TempDir outer_;
    std::string path_;
    bool mounted_ = false;
};

// Files.
bool exists(const std::string& path);
Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);
// The parts back to back, in order.
Bytes concat(const std::vector<Bytes>& parts);
std::string concat(const std::vector<std::string>& parts);
std::string text(const Bytes& bytes);

// A file's access control list, as getfacl prints it with numeric ids.
std::string aclOf(const std::string& path);
// A file's "user.note" attribute; "none" without one, or with one longer
// than `room` bytes.
std::string noteOf(const std::string& path, std::size_t room = 64);
// Runs a command with the shell, and gives its status as system does.
int shell(const std::string& command);

// Record images, built byte by byte the way the files hold them.
Bytes persenel(std::int32_t code, const std::string& name, const std::string& family,
               const std::string& semat);
Bytes hoghughi(std::int32_t code, std::int32_t paie, std::int32_t ezafeh, std::int32_t padash,
               const std::string& name);
Bytes vamp(std::int32_t code, const std::string& name, const std::string& family, std::int32_t mablagh);
// The same fields written over an existing image: the bytes behind each
// text's zero byte keep what the image held, as a reused record buffer does.
void putPersenel(Bytes& record, std::int32_t code, const std::string& name, const std::string& family,
                 const std::string& semat);
void putHoghughi(Bytes& record, std::int32_t code, std::int32_t paie, std::int32_t ezafeh,
                 std::int32_t padash, const std::string& name);
void putVamp(Bytes& record, std::int32_t code, const std::string& name, const std::string& family,
             std::int32_t mablagh);
// `record` with `longer` and then `text` placed at `offset`: the rest of
// the longer text stays behind the zero byte, as a reused buffer leaves it.
Bytes withLeftover(Bytes record, std::size_t offset, const std::string& longer, const std::string& text);
// Places `text` and a zero byte at `offset` of `record`, leaving the rest.
void putText(Bytes& record, std::size_t offset, const std::string& text);
void putInt(Bytes& record, std::size_t offset, std::int32_t value);

} // namespace harness
