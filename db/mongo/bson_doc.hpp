#pragma once
// An owning handle on a heap BSON document (bson_new() or any libbson call documented to
// hand the caller a document to destroy). Move-only; bson_destroy() runs when it goes.

#include <utility>

#include <bson/bson.h>

namespace db::mongo {

class BsonDoc {
 public:
  BsonDoc() = default;
  explicit BsonDoc(bson_t* doc) noexcept : doc_(doc) {}
  BsonDoc(BsonDoc&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonDoc& operator=(BsonDoc&& other) noexcept {
    if (this != &other) {
      reset();
      doc_ = std::exchange(other.doc_, nullptr);
    }
    return *this;
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc() { reset(); }

  bson_t* get() const noexcept { return doc_; }
  bson_t& operator*() const noexcept { return *doc_; }
  explicit operator bool() const noexcept { return doc_ != nullptr; }
  void reset() noexcept {
    if (doc_) bson_destroy(doc_);
    doc_ = nullptr;
  }

 private:
  bson_t* doc_ = nullptr;
};

inline BsonDoc new_bson_doc() { return BsonDoc(bson_new()); }

}  // namespace db::mongo
