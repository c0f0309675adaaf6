// Temporary-file-and-rename output of the file writers, and its file driver.
#include "io/safe_output.hpp"

#include "sonivex/io/file_identity.hpp"

#include <H5FDpublic.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>
#include <tuple>
#include <vector>

namespace sonivex::h5 {

namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Closes a POSIX descriptor on scope exit.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// fsync of a file or directory by path; 0 or the errno.
int sync_path(const std::string& path, int flags) {
    fd_guard g{::open(path.c_str(), flags | O_CLOEXEC)};
    if (g.fd < 0) return errno;
    return ::fsync(g.fd) == 0 ? 0 : errno;
}

// fsync of a regular file whose data is first written out 8 MiB at a time,
// with `p`'s check between the steps (the final fsync then has little left to
// do). 0 or the errno; the check's exception propagates.
int sync_file_in_steps(const std::string& path, const progress* p) {
    fd_guard g{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (g.fd < 0) return errno;
    struct stat st;
    if (::fstat(g.fd, &st) != 0) return errno;
    constexpr off_t step = off_t{8} << 20;
    for (off_t offset = 0; p && offset < st.st_size; offset += step) {
        p->check();
        if (::sync_file_range(
                g.fd, offset, step,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
            return errno;
    }
    if (p) p->check();
    return ::fsync(g.fd) == 0 ? 0 : errno;
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuse_target(const std::string& path, const std::string& why) {
    throw refused_target("cannot write '" + path + "': " + why + "; refused");
}

// The file a write to `path` lands in, which must be absent or a regular
// file: a symbolic link to a regular file is followed (the link stays, what
// it names is replaced); anything else (a dangling link, a FIFO, a device, a
// socket, a directory) is refused, since renaming over it would replace a
// device node or write where no file was asked for.
std::string checked_target(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return path;
        throw_errno(errno, "cannot write the output file");
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode)) refuse_target(path, std::string("it is ") + kind_of(st.st_mode));
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ELOOP) refuse_target(path, "it is a symbolic link to no file");
        throw_errno(errno, "cannot write the output file");
    }
    if (!S_ISREG(st.st_mode))
        refuse_target(path, std::string("it is a symbolic link to ") + kind_of(st.st_mode));
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) throw_errno(errno, "cannot write the output file");
    return buffer;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

constexpr std::size_t temporary_suffix_length = 8;

// Hidden temporaries of a target that no live writer holds: each writer keeps
// an exclusive flock on its temporary file for its whole life (its own HDF5
// handle, opened by the driver below, takes no lock), so one that can be
// locked was left by a writer that was killed. Removed before a new write of
// the same target, so they do not pile up, one per killed run.
void remove_stale_temporaries(const std::string& stem) {
    const std::string directory = directory_of(stem + "x");
    const std::string prefix = stem.substr(stem.rfind('/') + 1);  // npos + 1 == 0
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    // Only the names the writers make: the prefix and 8 of the alphabet
    // below, for a user's ".x.h5sam.tmp-notes.txt" is no temporary.
    const auto is_temporary = [&](const std::string& name) {
        if (name.size() != prefix.size() + temporary_suffix_length ||
            name.compare(0, prefix.size(), prefix) != 0)
            return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    };
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (is_temporary(name)) names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        // A regular file only (the writers make nothing else): a FIFO or
        // device under such a name stays.
        struct stat seen;
        if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
        fd_guard g{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (g.fd < 0 || ::flock(g.fd, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat held, named;
        // Still the file that was locked, not a new one under the same name.
        if (::fstat(g.fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(path.c_str());
    }
}

// ------------------------------------------------------------ file driver
//
// pread/pwrite on one descriptor, with the feature flags of HDF5's default
// (sec2) driver, so files are laid out exactly as that driver lays them out.
// After the first failed write the driver keeps going without the disk:
// metadata writes are kept in memory (HDF5 may read them back while it
// finishes and closes the file), raw data writes are dropped. The errno goes
// to the slot handed over in the file access properties.

struct driver_info {
    int* error_slot;
};

struct written_block {
    haddr_t addr;
    std::vector<unsigned char> bytes;
};

struct guarded_file {
    H5FD_t pub;  // first member: HDF5 sees a guarded_file* as an H5FD_t*
    int fd = -1;
    file_identity identity;  // when opened
    haddr_t eoa = 0, eof = 0;
    int* error_slot = nullptr;
    int error = 0;
    std::vector<written_block> kept;  // metadata written after the failure
};

guarded_file* as_file(H5FD_t* f) { return reinterpret_cast<guarded_file*>(f); }
const guarded_file* as_file(const H5FD_t* f) { return reinterpret_cast<const guarded_file*>(f); }

constexpr haddr_t driver_maxaddr = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;
constexpr unsigned long driver_features =
    H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
    H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;

void record_failure(guarded_file* f, int err) {
    if (f->error) return;
    f->error = err ? err : EIO;
    if (f->error_slot) *f->error_slot = f->error;
}

H5FD_t* driver_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) noexcept {
    if (maxaddr == 0 || maxaddr > driver_maxaddr) return nullptr;
    int oflags = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & H5F_ACC_TRUNC) oflags |= O_TRUNC;
    if (flags & H5F_ACC_CREAT) oflags |= O_CREAT;
    if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
    // Only regular files: opening a FIFO would block until a writer comes, and
    // a device has no end to read to. O_NONBLOCK keeps the open itself from
    // blocking (it changes nothing for a regular file).
    const int fd = ::open(name, oflags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    file_identity identity;
    guarded_file* f = nullptr;
    if (identity_of_descriptor(fd, identity)) f = new (std::nothrow) guarded_file{};
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->identity = identity;
    f->eof = static_cast<haddr_t>(identity.size);
    if (const auto* info = static_cast<const driver_info*>(H5Pget_driver_info(fapl)))
        f->error_slot = info->error_slot;
    return &f->pub;
}

herr_t driver_close(H5FD_t* file) noexcept {
    guarded_file* f = as_file(file);
    if (::close(f->fd) != 0) record_failure(f, errno);
    delete f;
    return 0;
}

// HDF5 lets opens that compare equal share one cached state of the file.
// Comparing the size and modification time as well as device and inode keeps an open of a
// file rewritten in place apart from the opens that came before the rewrite.
int driver_cmp(const H5FD_t* a, const H5FD_t* b) noexcept {
    const file_identity &x = as_file(a)->identity, &y = as_file(b)->identity;
    const auto key = [](const file_identity& i) {
        return std::tie(i.device, i.inode, i.size, i.mtime_ns);
    };
    return key(x) < key(y) ? -1 : key(y) < key(x) ? 1 : 0;
}

herr_t driver_query(const H5FD_t*, unsigned long* flags) noexcept {
    if (flags) *flags = driver_features;
    return 0;
}

haddr_t driver_get_eoa(const H5FD_t* file, H5FD_mem_t) noexcept { return as_file(file)->eoa; }

herr_t driver_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) noexcept {
    as_file(file)->eoa = addr;
    return 0;
}

haddr_t driver_get_eof(const H5FD_t* file, H5FD_mem_t) noexcept { return as_file(file)->eof; }

herr_t driver_get_handle(H5FD_t* file, hid_t, void** handle) noexcept {
    *handle = &as_file(file)->fd;
    return 0;
}

herr_t driver_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) noexcept {
    guarded_file* f = as_file(file);
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(f->fd, out + done, size - done, static_cast<off_t>(addr + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {  // beyond the end of the file: zeros
            std::memset(out + done, 0, size - done);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    for (const written_block& b : f->kept) {  // in write order: later ones win
        const haddr_t lo = std::max(addr, b.addr), hi = std::min(addr + size, b.addr + b.bytes.size());
        if (lo < hi) std::memcpy(out + (lo - addr), b.bytes.data() + (lo - b.addr), hi - lo);
    }
    return 0;
}

herr_t driver_write(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t addr, size_t size,
                    const void* buffer) noexcept {
    guarded_file* f = as_file(file);
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (!f->error && done < size) {
        const ssize_t n = ::pwrite(f->fd, in + done, size - done, static_cast<off_t>(addr + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            record_failure(f, n < 0 ? errno : ENOSPC);
        else
            done += static_cast<std::size_t>(n);
    }
    if (done < size && type != H5FD_MEM_DRAW) {
        try {
            f->kept.push_back({addr, std::vector<unsigned char>(in, in + size)});
        } catch (...) {
            return -1;
        }
    }
    f->eof = std::max(f->eof, addr + size);
    return 0;
}

herr_t driver_truncate(H5FD_t* file, hid_t, hbool_t) noexcept {
    guarded_file* f = as_file(file);
    if (f->eoa == f->eof) return 0;
    if (!f->error && ::ftruncate(f->fd, static_cast<off_t>(f->eoa)) != 0) record_failure(f, errno);
    f->eof = f->eoa;
    return 0;
}

H5FD_class_t make_driver_class() {
    H5FD_class_t c{};
    c.name = "sonivex_guarded";
    c.maxaddr = driver_maxaddr;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.fapl_size = sizeof(driver_info);
    c.open = driver_open;
    c.close = driver_close;
    c.cmp = driver_cmp;
    c.query = driver_query;
    c.get_eoa = driver_get_eoa;
    c.set_eoa = driver_set_eoa;
    c.get_eof = driver_get_eof;
    c.get_handle = driver_get_handle;
    c.read = driver_read;
    c.write = driver_write;
    c.truncate = driver_truncate;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), c.fl_map);
    return c;
}

// The driver's identifier, registered again when the library was restarted.
hid_t guarded_driver() {
    static const H5FD_class_t cls = make_driver_class();
    static hid_t id = H5I_INVALID_HID;
    if (id < 0 || H5Iis_valid(id) <= 0) id = check_id(H5FDregister(&cls), "H5FDregister");
    return id;
}

}  // namespace

plist reading_access() {
    plist fapl(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate");
    const driver_info info{nullptr};
    check_status(H5Pset_driver(fapl.get(), guarded_driver(), &info), "H5Pset_driver");
    return fapl;
}

safe_output::safe_output(std::string target) : target_(std::move(target)) {}

safe_output::~safe_output() {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

file safe_output::create() {
    final_path_ = checked_target(target_);
    const std::size_t slash = final_path_.rfind('/');
    const std::string stem = final_path_.substr(0, slash + 1) + "." + final_path_.substr(slash + 1) +
                             ".tmp-";  // npos + 1 == 0
    remove_stale_temporaries(stem);
    struct stat existing;
    const bool keep_mode = ::stat(final_path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    std::random_device entropy;
    std::mt19937_64 rng((std::uint64_t{entropy()} << 32) ^ entropy() ^
                        static_cast<std::uint64_t>(::getpid()));
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; temp_.empty(); ++attempt) {
        if (attempt == 100) throw_errno(EEXIST, "cannot create the output file");
        std::string candidate = stem;
        for (std::size_t i = 0; i < temporary_suffix_length; ++i)
            candidate += alphabet[rng() % (sizeof(alphabet) - 1)];
        // O_EXCL makes the name ours; mode 0666 lets the umask apply as for any new file.
        fd_guard g{::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (g.fd < 0) {
            if (errno == EEXIST) continue;
            throw_errno(errno, "cannot create the output file");
        }
        // The lock marks the file as a live writer's; another writer's clean-up
        // may have removed it between its creation and the lock, then it is
        // not ours any more.
        struct stat held, named;
        if (::flock(g.fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(g.fd, &held) != 0 ||
            ::lstat(candidate.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            continue;
        temp_ = std::move(candidate);
        lock_fd_ = g.fd;
        g.fd = -1;
        if (keep_mode && ::fchmod(lock_fd_, existing.st_mode & 07777) != 0)
            throw_errno(errno, "cannot set the output file's permissions");
    }
    plist fapl(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate");
    const driver_info info{&write_error_};
    check_status(H5Pset_driver(fapl.get(), guarded_driver(), &info), "H5Pset_driver");
    check_status(H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_SEMI), "H5Pset_fclose_degree");
    // The root group's header, like every object's, without modification times.
    const plist fcpl = untimed_creation(H5P_FILE_CREATE);
    return file(H5Fcreate(temp_.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()), "H5Fcreate");
}

void safe_output::commit(file& f, const progress* p) {
    if (p) p->check();
    // On failure `f` keeps the identifier, so its destructor still closes it.
    const herr_t closed = H5Fclose(f.get());
    if (closed >= 0) f.release();
    check_status(closed, "H5Fclose");
    if (write_error_) throw_errno(write_error_, "cannot write the output file");
    if (const int err = sync_file_in_steps(temp_, p)) throw_errno(err, "cannot write the output file");
    // Checked again just before the rename: what the name holds may have
    // changed while the file was written.
    struct stat st;
    if (::lstat(final_path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        refuse_target(target_, std::string("it is ") +
                                   (S_ISLNK(st.st_mode) ? "a symbolic link" : kind_of(st.st_mode)) +
                                   " now");
    if (::rename(temp_.c_str(), final_path_.c_str()) != 0)
        throw_errno(errno, "cannot replace the output file");
    committed_ = true;
    // The file is the target now: readers that lock it (HDF5 does) may open it.
    ::close(lock_fd_);
    lock_fd_ = -1;
    // Makes the rename itself durable; the new file is in place either way,
    // so a directory that cannot be synced is not reported.
    sync_path(directory_of(final_path_), O_RDONLY | O_DIRECTORY);
}

void safe_output::rethrow_error(const std::string& context) const {
    try {
        rethrow_hdf5_error(context);
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        if (temp_.empty() || message.find(temp_) == std::string::npos) throw;
        for (std::size_t at; (at = message.find(temp_)) != std::string::npos;)
            message.replace(at, temp_.size(), target_);
        throw std::runtime_error(message);
    }
}

}  // namespace sonivex::h5
