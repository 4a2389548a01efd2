/* Schemas and the field decoder. Fixed-width fields lie one after the other
 * from offset 0; the texts follow, each ended by a NUL. Every read is bounded
 * by the record's length: a field the record does not hold reads 0, a text
 * it does not hold (or does not end) reads empty. */
#include <string.h>

#include <string_view>

#include "libbsv/bsv.h"
#include "libbsv/bsv_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// Turns a schema string such as "a-u32,b-u8,c|d-str" into a table of fields, then uses the table
// to read fields out of raw records by index or by name. Fixed-width fields get their offset while
// the schema is parsed; texts have no fixed place and are found by walking the NULs on each read.
// One generic getter does the reading, and the typed getters only check the index and kind before
// calling it. Texts are returned as addresses inside the record, so the record must outlive them.
constexpr const char *kTag = "bsv";

struct TypeRow {
  int type;
  const char *schema;
  int order;
};

// The _BE types share the schema of their counterparts and differ only in order 1, which makes
// read_fixed take the high byte first.
constexpr TypeRow kTypes[] = {
    {BSV_TYPE_LOG, BSV_LOG_SCHEMA, 0}, {BSV_TYPE_LOG_BE, BSV_LOG_SCHEMA, 1}, {BSV_TYPE_LOG_EX, BSV_LOG_EX_SCHEMA, 0},
    {BSV_TYPE_UDP, BSV_UDP_SCHEMA, 0}, {BSV_TYPE_UDP_BE, BSV_UDP_SCHEMA, 1},
};

const TypeRow *type_row(int type)
{
  for (const TypeRow &r : kTypes)
    if (r.type == type) return &r;
  LOGE(kTag, "type=%d error: not found\n", type);
  return nullptr;
}

struct FixedType {
  std::string_view name;
  int code;
  int size;
};
constexpr FixedType kFixed[] = {
    {"u8", BSV_VT_U8, 1}, {"u16", BSV_VT_U16, 2}, {"u32", BSV_VT_U32, 4}, {"u64", BSV_VT_U64, 8}};

// Does not check the table's capacity: bsv_value_init has sized it from the separators in the
// schema. The name must leave room for its NUL. The offset stays -1 until parse_schema sets it.
bool add_field(bsv_value_ctx *ctx, std::string_view name, int type, int size)
{
  if (name.empty() || name.size() >= BSV_NAME_SIZE) return false;
  bsv_field &f = ctx->val[ctx->count_idx++];
  memcpy(f.name, name.data(), name.size());
  f.name[name.size()] = '\0';
  f.type = type;
  f.size = size;
  f.offset = -1;
  return true;
}

/* Fills the field table; false after logging the schema error. */
bool parse_schema(bsv_value_ctx *ctx, std::string_view schema)
{
  int offset = 0;
  while (!schema.empty()) {
    const size_t comma = schema.find(',');
    const std::string_view item = schema.substr(0, comma);
    // A trailing comma leaves an empty rest and ends the loop quietly, whereas an empty item
    // between two commas has no dash and fails.
    schema = comma == std::string_view::npos ? std::string_view() : schema.substr(comma + 1);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      LOGE(kTag, "buf=[%.*s] info=[%s] error\n", static_cast<int>(item.size()), item.data(), ctx->schema);
      return false;
    }
    const std::string_view name = item.substr(0, dash), type = item.substr(dash + 1);
    // One str item can name several texts: "c|d-str" adds c and then d, in the order they lie in
    // the record. An empty name, as in "c||d-str", fails the whole schema.
    if (type == "str") {
      std::string_view names = name;
      while (true) {
        const size_t bar = names.find('|');
        if (!add_field(ctx, names.substr(0, bar), BSV_VT_STR, -1)) {
          LOGE(kTag, "buf=[%.*s] info=[%s] error\n", static_cast<int>(item.size()), item.data(), ctx->schema);
          return false;
        }
        if (bar == std::string_view::npos) break;
        names = names.substr(bar + 1);
      }
      continue;
    }
    const FixedType *ft = nullptr;
    for (const FixedType &t : kFixed)
      if (t.name == type) ft = &t;
    if (ft == nullptr) {
      LOGE(kTag, "type=[%.*s] error\n", static_cast<int>(type.size()), type.data());
      return false;
    }
    if (!add_field(ctx, name, ft->code, ft->size)) {
      LOGE(kTag, "buf=[%.*s] info=[%s] error\n", static_cast<int>(item.size()), item.data(), ctx->schema);
      return false;
    }
    // add_field has already advanced the count, so the new field is the one before it.
    ctx->val[ctx->count_idx - 1].offset = offset;
    offset += ft->size;
  }
  ctx->text_offset = offset;
  // The count stands for "no text found yet" and remains if the schema has none. For
  // "a-u32,b-u8,c|d-str" text_offset becomes 5 and first_text 2. Texts start after all fixed
  // fields, even if the schema lists one between them.
  ctx->first_text = ctx->count_idx;
  for (int i = 0; i < ctx->count_idx; i++) {
    if (ctx->val[i].type == BSV_VT_STR) {
      if (ctx->first_text == ctx->count_idx) ctx->first_text = i;
      // Only where the text area begins, the same for each text; text_at works out the real
      // position.
      ctx->val[i].offset = offset;
    }
  }
  return true;
}

uint64_t read_fixed(const bsv_value_ctx *ctx, const uint8_t *p, int size)
{
  uint64_t v = 0;
  for (int i = 0; i < size; i++) {
    // The bytes 12 34 give 0x3412 with order 0 and 0x1234 with order 1, whatever the host's own
    // order.
    const int at = ctx->order == 1 ? size - 1 - i : i;
    v |= static_cast<uint64_t>(p[at]) << (8 * i);
  }
  return v;
}

/* The idx-th field, which is a text: its address, or "" when the record
 * ends before it or it has no NUL inside the record. */
const char *text_at(const bsv_value_ctx *ctx, const void *rec, int len, int idx)
{
  const auto *p = static_cast<const char *>(rec);
  int off = ctx->text_offset;
  // Each earlier text must be passed to reach the wanted one, so a missing NUL also hides the
  // texts after it. With the text area at 5 holding "ab" and "c", the first is at 5 and the second
  // at 8.
  for (int i = 0; i < ctx->count_idx; i++) {
    if (ctx->val[i].type != BSV_VT_STR) continue;
    if (off >= len) return "";
    const void *nul = memchr(p + off, '\0', static_cast<size_t>(len - off));
    if (nul == nullptr) return "";
    if (i == idx) return p + off;
    off = static_cast<int>(static_cast<const char *>(nul) - p) + 1;
  }
  return "";
}

}  // namespace

extern "C" {

// The caller owns the result and releases it with bsv_value_exit. Any order other than 1 is taken
// as 0. Returns null on a null schema, a schema error or lack of memory.
bsv_value_ctx *bsv_value_init(const char *schema, int order)
{
  if (schema == nullptr) return nullptr;
  auto *ctx = static_cast<bsv_value_ctx *>(os_malloc0(sizeof(bsv_value_ctx)));
  if (ctx == nullptr) return nullptr;
  ctx->order = order == 1 ? 1 : 0;
  ctx->schema = os_strdup(schema);
  /* Never more fields than items and '|' separators. */
  size_t most = 1;
  // "a-u32,b|c-str" has one comma and one bar, so room is made for 3 fields. A new separator in
  // parse_schema must be counted here too, or add_field would write past the table.
  for (const char *c = schema; *c != '\0'; ++c)
    if (*c == ',' || *c == '|') most++;
  ctx->val = static_cast<bsv_field *>(os_malloc0(most * sizeof(bsv_field)));
  if (ctx->schema == nullptr || ctx->val == nullptr || !parse_schema(ctx, schema)) {
    // Logged for a schema error only, not when memory ran out.
    if (ctx->schema != nullptr && ctx->val != nullptr) LOGD(kTag, "value_get_info failed\n");
    os_free(ctx->val);
    os_free(ctx->schema);
    os_free(ctx);
    return nullptr;
  }
  return ctx;
}

void bsv_value_exit(bsv_value_ctx *ctx)
{
  PL_ASSERT(ctx != NULL);
  os_free(ctx->val);
  os_free(ctx->schema);
  os_free(ctx);
}

const char *bsv_type_schema(int type)
{
  const TypeRow *r = type_row(type);
  return r != nullptr ? r->schema : nullptr;
}

bsv_value_ctx *bsv_type_open_value(int type)
{
  const TypeRow *r = type_row(type);
  return r != nullptr ? bsv_value_init(r->schema, r->order) : nullptr;
}

// An unknown type also gives 0, so the result alone does not tell it from a low-byte-first type.
int bsv_type_get_os_endian(int type)
{
  const TypeRow *r = type_row(type);
  return r != nullptr ? r->order : 0;
}

// If a name occurs twice, the first field wins.
int bsv_value_find(const bsv_value_ctx *ctx, const char *name)
{
  if (ctx == nullptr || name == nullptr) return -1;
  for (int i = 0; i < ctx->count_idx; i++)
    if (strcmp(ctx->val[i].name, name) == 0) return i;
  return -1;
}

// A 0 can be a real value or a field beyond the record's end. The context is written to even
// though this only reads, so threads sharing one would need their own locking.
uint64_t bsv_value_get(bsv_value_ctx *ctx, const void *rec, int len, int idx)
{
  if (ctx == nullptr || rec == nullptr || idx < 0 || idx >= ctx->count_idx) return 0;
  ctx->rec = rec;
  const bsv_field &f = ctx->val[idx];
  if (f.type == BSV_VT_STR) return reinterpret_cast<uintptr_t>(text_at(ctx, rec, len, idx));
  // A field held only in part counts as absent: a u32 at offset 4 needs 8 bytes, so a 6-byte
  // record reads 0.
  if (f.offset + f.size > len) return 0;
  return read_fixed(ctx, static_cast<const uint8_t *>(rec) + f.offset, f.size);
}

// A wider field is accepted and cut to its low byte, so 300 reads as 44.
uint8_t bsv_value_get_u8(bsv_value_ctx *ctx, const void *rec, int len, int idx)
{
  BSV_CHK("idx < ctx->count_idx", ctx != nullptr && idx >= 0 && idx < ctx->count_idx, 0);
  BSV_CHK("ctx->val[idx].type!=VALUE_TYPE_STRING", ctx->val[idx].type != BSV_VT_STR, 0);
  return static_cast<uint8_t>(bsv_value_get(ctx, rec, len, idx));
}

uint32_t bsv_value_get_u32(bsv_value_ctx *ctx, const void *rec, int len, int idx)
{
  BSV_CHK("idx < ctx->count_idx", ctx != nullptr && idx >= 0 && idx < ctx->count_idx, 0);
  BSV_CHK("ctx->val[idx].type!=VALUE_TYPE_STRING", ctx->val[idx].type != BSV_VT_STR, 0);
  return static_cast<uint32_t>(bsv_value_get(ctx, rec, len, idx));
}

// Texts are refused because the generic getter would return their address as if it were a number.
uint64_t bsv_value_get_u64(bsv_value_ctx *ctx, const void *rec, int len, int idx)
{
  BSV_CHK("idx < ctx->count_idx", ctx != nullptr && idx >= 0 && idx < ctx->count_idx, 0);
  BSV_CHK("ctx->val[idx].type!=VALUE_TYPE_STRING", ctx->val[idx].type != BSV_VT_STR, 0);
  return bsv_value_get(ctx, rec, len, idx);
}

// A wrong index or a numeric field gives null, while a text the record lacks gives an empty
// string.
const char *bsv_value_get_str(bsv_value_ctx *ctx, const void *rec, int len, int idx)
{
  BSV_CHK("idx < ctx->count_idx", ctx != nullptr && idx >= 0 && idx < ctx->count_idx, nullptr);
  BSV_CHK("ctx->val[idx].type==VALUE_TYPE_STRING", ctx->val[idx].type == BSV_VT_STR, nullptr);
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(bsv_value_get(ctx, rec, len, idx)));
}

// Lets the channel filters look fields up by name. A null context is caught too, because
// bsv_value_find then returns -1. The string in out still belongs to the record.
int bsv_value_get_by_name(bsv_value_ctx *ctx, const void *rec, int len, const char *name, qexpr_value *out)
{
  const int idx = bsv_value_find(ctx, name);
  if (idx < 0 || out == nullptr) return -1;
  const uint64_t v = bsv_value_get(ctx, rec, len, idx);
  out->type = static_cast<uint32_t>(ctx->val[idx].type);
  if (ctx->val[idx].type == BSV_VT_STR) {
    out->str = reinterpret_cast<const char *>(static_cast<uintptr_t>(v));
    out->u = 0;
  } else {
    out->u = v;
    out->str = nullptr;
  }
  return 0;
}

}  // extern "C"
