// The handle-name table: the path text of each open handle, keyed by its system file number.
//
// 256 buckets of singly linked chains; the bucket of a key is (key >> 2) & 0xFF. A chain may hold
// several entries of one key: the one nearest the head is the newest and the only one found. Entries
// taken off a chain go to a free list for reuse; only their texts are freed. names_lock guards the
// buckets and the free list and is held only for a chain walk or a link change.
#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"

namespace acsentry {

name_entry* name_table[kNameBuckets];
name_entry* free_names = nullptr;

void remember_name(std::uint16_t key, const char* text) {
  take(names_lock);
  name_entry* entry = free_names;
  if (entry != nullptr) free_names = entry->next;
  give(names_lock);
  if (entry == nullptr) {
    entry = static_cast<name_entry*>(_HeapAllocate(sizeof(name_entry), 0));
    if (entry == nullptr) return;
  }
  entry->key = key;
  entry->text = heap_copy(text, text_length(text, kPathRoom - 1));
  if (entry->text == nullptr) {
    _HeapFree(entry, 0);
    return;
  }
  take(names_lock);
  entry->next = name_table[name_bucket(key)];
  name_table[name_bucket(key)] = entry;
  give(names_lock);
}

void forget_name(std::uint16_t key) {
  char* text = nullptr;
  take(names_lock);
  for (name_entry** link = &name_table[name_bucket(key)]; *link != nullptr; link = &(*link)->next) {
    name_entry* entry = *link;
    if (entry->key == key) {
      *link = entry->next;
      text = entry->text;
      entry->text = nullptr;
      entry->next = free_names;
      free_names = entry;
      break;
    }
  }
  give(names_lock);
  heap_free(text);
}

bool find_name(std::uint16_t key, char* path) {
  bool found = false;
  take(names_lock);
  for (name_entry* entry = name_table[name_bucket(key)]; entry != nullptr; entry = entry->next) {
    if (entry->key == key) {
      copy_text(path, kPathRoom, entry->text);
      found = true;
      break;
    }
  }
  give(names_lock);
  return found;
}

void free_name_table() {
  take(names_lock);
  for (auto& head : name_table) {
    while (head != nullptr) {
      name_entry* entry = head;
      head = entry->next;
      heap_free(entry->text);
      _HeapFree(entry, 0);
    }
  }
  while (free_names != nullptr) {
    name_entry* entry = free_names;
    free_names = entry->next;
    _HeapFree(entry, 0);
  }
  give(names_lock);
}

}  // namespace acsentry
