#include "scanner/walk/incremental_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <numeric>

#include "scanner/files/digest.h"

namespace vestrel {
namespace {

// The layout, all numbers in the machine's byte order (a state is read by
// the machine that wrote it; another order fails the magic's check):
//   magic (8) | version u32 | context length u32 | started i64 |
//   last full check i64 | record count u64 | path bytes u64 |
//   context, padded to 8 | records (kRecordSize each) | paths | SHA-256 (32)
// A record: path hash u64 | device u64 | inode u64 | size i64 | mtime i64 |
//   ctime i64 | path offset u64 | path length u32 | verdict u8 | 3 zero bytes
constexpr char kMagic[8] = {'V', 'S', 'T', 'S', 'T', 'A', 'T', 'E'};
constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kRecordSize = 64;
constexpr std::size_t kDigestSize = 32;
// A context is a few lines of options; anything longer is not ours.
constexpr std::size_t kMaxContext = 1 << 20;
// One path of a walk; longer ones are not recorded (and so always read).
constexpr std::size_t kMaxPath = std::numeric_limits<std::uint32_t>::max();

std::size_t Padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

template <typename T>
T Load(std::string_view bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T>
void Store(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// FNV-1a: the records' order and the look-up's first key. Names an attacker
// chose may collide; the path itself breaks ties, so a collision costs a
// comparison, never a wrong record.
std::uint64_t PathHash(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::int64_t>(st.st_size);
  identity.modifiedNs = Nanoseconds(st.st_mtim);
  identity.changedNs = Nanoseconds(st.st_ctim);
  return identity;
}

std::int64_t NowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// ---------------------------------------------------------------- reading --

std::optional<IncrementalState> IncrementalState::Parse(std::string bytes, std::string& problem) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view = *owned;
  return ParseOwned(std::move(owned), view, problem);
}

std::optional<IncrementalState> IncrementalState::Map(int fd, std::size_t size, std::string& problem) {
  if (size == 0) return Parse(std::string(), problem);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) {
    problem = std::string("cannot be mapped: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::shared_ptr<const void> mapping(mapped, [size](const void* at) { munmap(const_cast<void*>(at), size); });
  return ParseOwned(std::move(mapping), std::string_view(static_cast<const char*>(mapped), size), problem);
}

std::optional<IncrementalState> IncrementalState::ParseOwned(std::shared_ptr<const void> storage,
                                                             std::string_view bytes, std::string& problem) {
  const auto refuse = [&problem](const char* why) {
    problem = why;
    return std::nullopt;
  };
  if (bytes.size() < kHeaderSize + kDigestSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return refuse("not a state file of this program");
  }
  if (Load<std::uint32_t>(bytes, 8) != kFormatVersion) return refuse("a state file of another format version");
  const std::size_t contextLength = Load<std::uint32_t>(bytes, 12);
  const std::uint64_t count = Load<std::uint64_t>(bytes, 32);
  const std::uint64_t pathsSize = Load<std::uint64_t>(bytes, 40);
  // Every length is checked against the bytes that are there, each step
  // without overflow, before any of it is used.
  std::size_t room = bytes.size() - kHeaderSize - kDigestSize;
  if (contextLength > kMaxContext || Padded(contextLength) > room) return refuse("truncated or damaged (context)");
  room -= Padded(contextLength);
  if (count > room / kRecordSize) return refuse("truncated or damaged (record count)");
  room -= static_cast<std::size_t>(count) * kRecordSize;
  if (pathsSize != room) return refuse("truncated or damaged (sizes do not add up)");
  const std::size_t digestAt = bytes.size() - kDigestSize;
  if (Sha256(std::string_view(bytes.data(), digestAt)) != std::string_view(bytes.data() + digestAt, kDigestSize)) {
    return refuse("damaged (checksum)");
  }

  IncrementalState state;
  state.context_.assign(bytes, kHeaderSize, contextLength);
  state.startedNs_ = Load<std::int64_t>(bytes, 16);
  state.lastFullCheckNs_ = Load<std::int64_t>(bytes, 24);
  state.count_ = static_cast<std::size_t>(count);
  state.recordsAt_ = kHeaderSize + Padded(contextLength);
  state.pathsAt_ = state.recordsAt_ + state.count_ * kRecordSize;
  state.pathsSize_ = static_cast<std::size_t>(pathsSize);
  state.storage_ = std::move(storage);
  state.bytes_ = bytes;
  // Every record sound and in order, or the binary search could miss one.
  std::uint64_t previousHash = 0;
  std::string_view previousPath;
  for (std::size_t i = 0; i < state.count_; ++i) {
    const std::size_t at = state.recordsAt_ + i * kRecordSize;
    const auto hash = Load<std::uint64_t>(state.bytes_, at);
    const auto offset = Load<std::uint64_t>(state.bytes_, at + 48);
    const auto length = Load<std::uint32_t>(state.bytes_, at + 56);
    const auto verdict = Load<std::uint8_t>(state.bytes_, at + 60);
    if (offset > state.pathsSize_ || length > state.pathsSize_ - offset) return refuse("damaged (a path's place)");
    if (verdict != static_cast<std::uint8_t>(FileVerdict::Clean) &&
        verdict != static_cast<std::uint8_t>(FileVerdict::Flagged)) {
      return refuse("damaged (a verdict)");
    }
    const std::string_view path(state.bytes_.data() + state.pathsAt_ + offset, length);
    if (PathHash(path) != hash) return refuse("damaged (a path's hash)");
    if (i > 0 && (hash < previousHash || (hash == previousHash && path <= previousPath))) {
      return refuse("damaged (records out of order)");
    }
    previousHash = hash;
    previousPath = path;
  }
  return state;
}

std::string_view IncrementalState::PathAt(std::size_t i) const {
  const std::size_t at = recordsAt_ + i * kRecordSize;
  return bytes_.substr(pathsAt_ + Load<std::uint64_t>(bytes_, at + 48), Load<std::uint32_t>(bytes_, at + 56));
}

IncrementalState::Record IncrementalState::RecordAt(std::size_t i) const {
  const std::size_t at = recordsAt_ + i * kRecordSize;
  Record record;
  record.identity.device = Load<std::uint64_t>(bytes_, at + 8);
  record.identity.inode = Load<std::uint64_t>(bytes_, at + 16);
  record.identity.size = Load<std::int64_t>(bytes_, at + 24);
  record.identity.modifiedNs = Load<std::int64_t>(bytes_, at + 32);
  record.identity.changedNs = Load<std::int64_t>(bytes_, at + 40);
  record.verdict = static_cast<FileVerdict>(Load<std::uint8_t>(bytes_, at + 60));
  return record;
}

std::optional<std::size_t> IncrementalState::IndexOf(std::string_view path) const {
  if (count_ == 0) return std::nullopt;
  const std::uint64_t hash = PathHash(path);
  const auto hashAt = [this](std::size_t i) { return Load<std::uint64_t>(bytes_, recordsAt_ + i * kRecordSize); };
  // Whether record i comes before (hash, path): true for a prefix.
  const auto before = [&](std::size_t i) {
    const std::uint64_t h = hashAt(i);
    return h < hash || (h == hash && PathAt(i) < path);
  };
  // The hashes are spread evenly, so the record is near where its hash
  // says: a few steps out from there, then a binary search between, touch
  // a handful of records instead of a cache miss at every halving.
  const std::uint64_t scale = std::min<std::uint64_t>(count_, 0xffffffffu);
  const std::size_t guess = std::min(count_ - 1, static_cast<std::size_t>(((hash >> 32) * scale) >> 32));
  std::size_t low = 0;
  std::size_t high = count_;
  if (before(guess)) {
    low = guess + 1;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = guess + step;
      if (probe >= count_) break;
      if (!before(probe)) {
        high = probe;
        break;
      }
      low = probe + 1;
    }
  } else {
    high = guess;
    for (std::size_t step = 1; step <= guess; step *= 2) {
      const std::size_t probe = guess - step;
      if (before(probe)) {
        low = probe + 1;
        break;
      }
      high = probe;
    }
  }
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (before(middle)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == count_ || hashAt(low) != hash || PathAt(low) != path) return std::nullopt;
  return low;
}

std::optional<IncrementalState::Record> IncrementalState::Find(std::string_view path) const {
  const std::optional<std::size_t> i = IndexOf(path);
  if (!i) return std::nullopt;
  return RecordAt(*i);
}

// ---------------------------------------------------------------- writing --

void IncrementalStateWriter::Add(std::string_view path, const FileIdentity& identity, FileVerdict verdict) {
  if (path.size() > kMaxPath) return;
  records_.push_back({PathHash(path), paths_.size(), static_cast<std::uint32_t>(path.size()), identity, verdict});
  paths_.append(path);
}

void IncrementalStateWriter::AddAll(const IncrementalStateWriter& other) {
  for (const Entry& e : other.records_) {
    Add(std::string_view(other.paths_).substr(e.pathOffset, e.pathLength), e.identity, e.verdict);
  }
}

std::string IncrementalStateWriter::Serialize(std::string_view context, std::int64_t startedNs,
                                              std::int64_t lastFullCheckNs) {
  const auto pathOf = [this](const Entry& e) { return std::string_view(paths_).substr(e.pathOffset, e.pathLength); };
  // Stable, so that of a path added twice the last record comes last.
  std::stable_sort(records_.begin(), records_.end(), [&](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : pathOf(a) < pathOf(b);
  });
  std::vector<Entry> kept;
  kept.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const bool sameAsNext = i + 1 < records_.size() && records_[i + 1].hash == records_[i].hash &&
                            pathOf(records_[i + 1]) == pathOf(records_[i]);
    if (!sameAsNext) kept.push_back(records_[i]);
  }
  records_ = std::move(kept);

  context = context.substr(0, kMaxContext);
  const std::size_t recordsAt = kHeaderSize + Padded(context.size());
  const std::size_t pathsAt = recordsAt + records_.size() * kRecordSize;
  std::size_t pathsSize = 0;
  for (const Entry& e : records_) pathsSize += e.pathLength;
  std::string bytes(pathsAt + pathsSize + kDigestSize, '\0');
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  Store<std::uint32_t>(bytes, 8, IncrementalState::kFormatVersion);
  Store<std::uint32_t>(bytes, 12, static_cast<std::uint32_t>(context.size()));
  Store<std::int64_t>(bytes, 16, startedNs);
  Store<std::int64_t>(bytes, 24, lastFullCheckNs);
  Store<std::uint64_t>(bytes, 32, records_.size());
  Store<std::uint64_t>(bytes, 40, pathsSize);
  std::memcpy(bytes.data() + kHeaderSize, context.data(), context.size());
  std::size_t pathOffset = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Entry& e = records_[i];
    const std::size_t at = recordsAt + i * kRecordSize;
    Store<std::uint64_t>(bytes, at, e.hash);
    Store<std::uint64_t>(bytes, at + 8, e.identity.device);
    Store<std::uint64_t>(bytes, at + 16, e.identity.inode);
    Store<std::int64_t>(bytes, at + 24, e.identity.size);
    Store<std::int64_t>(bytes, at + 32, e.identity.modifiedNs);
    Store<std::int64_t>(bytes, at + 40, e.identity.changedNs);
    Store<std::uint64_t>(bytes, at + 48, pathOffset);
    Store<std::uint32_t>(bytes, at + 56, e.pathLength);
    Store<std::uint8_t>(bytes, at + 60, static_cast<std::uint8_t>(e.verdict));
    std::memcpy(bytes.data() + pathsAt + pathOffset, paths_.data() + e.pathOffset, e.pathLength);
    pathOffset += e.pathLength;
  }
  const std::size_t digestAt = bytes.size() - kDigestSize;
  const std::string digest = Sha256(std::string_view(bytes.data(), digestAt));
  std::memcpy(bytes.data() + digestAt, digest.data(), kDigestSize);
  return bytes;
}

// ------------------------------------------------------------- the walk's --

IncrementalScan::IncrementalScan(const IncrementalState* previous, std::int64_t startedNs, std::int64_t safetyMarginNs)
    : previous_(previous),
      startedNs_(startedNs),
      trustedBeforeNs_(previous != nullptr ? previous->startedNs() - safetyMarginNs : 0) {
  if (previous_ != nullptr) passedOverAt_.assign(previous_->size(), false);
}

bool IncrementalScan::PassOver(std::string_view path, const struct stat& now) {
  if (previous_ == nullptr || !S_ISREG(now.st_mode)) return false;
  const std::optional<std::size_t> at = previous_->IndexOf(path);
  if (!at) return false;
  const IncrementalState::Record record = previous_->RecordAt(*at);
  if (record.verdict != FileVerdict::Clean) return false;
  const FileIdentity identity = FileIdentity::Of(now);
  if (!(identity == record.identity)) return false;
  // Changed too near the previous scan's reading to be sure of what it read,
  // or dated in the future (its times were set by hand).
  if (identity.changedNs >= trustedBeforeNs_ || identity.modifiedNs > startedNs_) return false;
  // Its record is carried over as it is when the state is written.
  if (!passedOverAt_[*at]) ++passedOver_;
  passedOverAt_[*at] = true;
  return true;
}

void IncrementalScan::Checked(std::string_view path, const FileIdentity& identity, FileVerdict verdict) {
  checked_.Add(path, identity, verdict);
  // A flagged file is read every time; when it is as it was, the state
  // need not be written again for it.
  const std::optional<IncrementalState::Record> before = previous_ != nullptr ? previous_->Find(path) : std::nullopt;
  if (before && before->identity == identity && before->verdict == verdict) {
    ++checkedAsBefore_;
  } else {
    recordsDiffer_ = true;
  }
}

bool IncrementalScan::SameAsPrevious() const {
  return previous_ != nullptr && !recordsDiffer_ && passedOver_ + checkedAsBefore_ == previous_->size();
}

std::string IncrementalScan::Serialize(std::string_view context, std::int64_t lastFullCheckNs) {
  IncrementalStateWriter writer;
  for (std::size_t i = 0; i < passedOverAt_.size(); ++i) {
    if (passedOverAt_[i]) writer.Add(previous_->PathAt(i), previous_->RecordAt(i).identity, FileVerdict::Clean);
  }
  // Read this time: these come last, so they win over a record carried
  // over for the same path.
  writer.AddAll(checked_);
  return writer.Serialize(context, startedNs_, lastFullCheckNs);
}

}  // namespace vestrel
