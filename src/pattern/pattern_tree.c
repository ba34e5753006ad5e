/* See pattern_tree.h. Only this file includes Oniguruma's internal headers. */
/* First: Oniguruma's internal headers name its regex type regex_t, which onig.h renames. */
#include "regparse.h"

#include "pattern_tree.h"

/* Read once per compile, so initial-exec: no look-up of the library's TLS block on the way. */
static __thread zv_reader next_reader __attribute__((tls_model("initial-exec")));
static __thread void* next_context __attribute__((tls_model("initial-exec")));

int zv_read_next_parse(zv_reader reader, void* context) {
  const int waiting = next_reader != NULL;
  next_reader = reader;
  next_context = context;
  return waiting;
}

/* Called by the bundled Oniguruma's compile once the pattern has parsed. */
int zelvora_onig_parsed(const Node* root, const regex_t* reg) {
  const zv_reader reader = next_reader;
  if (reader == NULL) return 0;
  next_reader = NULL;
  /* The compile asked for no options, so the regex's are the syntax's unless the pattern set
     some for itself. */
  const int enough =
      reader(reg->options == reg->syntax->options ? (const zv_node*)root : NULL, next_context);
  return enough ? ZV_PARSE_ENOUGH : 0;
}

#define NODE(n) ((Node*)(n))

enum zv_kind zv_kind_of(const zv_node* n) {
  Node* node = NODE(n);
  switch (NODE_TYPE(node)) {
    case NODE_STRING:
      /* Raw bytes from escapes such as \x81 need not be whole characters. */
      return NODE_STRING_IS_CRUDE(node) ? ZV_OTHER : ZV_STRING;
    case NODE_CCLASS: return ZV_CLASS;
    case NODE_CTYPE: return ZV_ANY_CHARACTER;
    case NODE_QUANT: return ZV_REPEAT;
    case NODE_BAG:
      switch (BAG_(node)->type) {
        case BAG_MEMORY:
          return NODE_IS_CALLED(node) || NODE_IS_RECURSION(node) ? ZV_OTHER : ZV_GROUP;
        case BAG_STOP_BACKTRACK: return ZV_GROUP;
        case BAG_OPTION: return ZV_OPTIONS;
        default: return ZV_OTHER;
      }
    case NODE_LIST: return ZV_SEQUENCE;
    case NODE_ALT: return ZV_ALTERNATION;
    case NODE_ANCHOR:
      switch (ANCHOR_(node)->type) {
        case ANCR_BEGIN_LINE: return ZV_LINE_START;
        case ANCR_BEGIN_POSITION: return ZV_SEARCH_START;
        case ANCR_END_LINE:
        case ANCR_BEGIN_BUF:
        case ANCR_END_BUF:
        case ANCR_SEMI_END_BUF:
        case ANCR_WORD_BOUNDARY:
        case ANCR_NO_WORD_BOUNDARY:
        case ANCR_TEXT_SEGMENT_BOUNDARY:
        case ANCR_NO_TEXT_SEGMENT_BOUNDARY:
          return ZV_ASSERTION;
        case ANCR_PREC_READ:
        case ANCR_PREC_READ_NOT:
          return ZV_LOOK_AHEAD;
        case ANCR_LOOK_BEHIND:
        case ANCR_LOOK_BEHIND_NOT:
          return ZV_LOOK_BEHIND;
        default: return ZV_OTHER;
      }
    case NODE_BACKREF:
      /* Not those of a level (\k<1+0>) or a condition's check. */
      return NODE_IS_NEST_LEVEL(node) || NODE_IS_CHECKER(node) ? ZV_OTHER : ZV_BACK_REFERENCE;
    default: return ZV_OTHER; /* calls, \K, callouts, absent groups */
  }
}

const zv_node* zv_car(const zv_node* n) { return (const zv_node*)NODE_CAR(NODE(n)); }
const zv_node* zv_cdr(const zv_node* n) { return (const zv_node*)NODE_CDR(NODE(n)); }
const zv_node* zv_body(const zv_node* n) { return (const zv_node*)NODE_BODY(NODE(n)); }
int zv_lower(const zv_node* n) { return QUANT_(NODE(n))->lower; }
int zv_upper(const zv_node* n) {
  const int upper = QUANT_(NODE(n))->upper;
  return IS_INFINITE_REPEAT(upper) ? -1 : upper;
}
OnigOptionType zv_options(const zv_node* n) { return BAG_(NODE(n))->o.options; }

const OnigUChar* zv_string(const zv_node* n, int* length) {
  *length = (int)(STR_(NODE(n))->end - STR_(NODE(n))->s);
  return STR_(NODE(n))->s;
}

int zv_string_ignores_case(const zv_node* n) {
  return NODE_IS_IGNORECASE(NODE(n)) && !NODE_STRING_IS_CASE_EXPANDED(NODE(n)) ? 1 : 0;
}

int zv_any_character(const zv_node* n) {
  if (CTYPE_(NODE(n))->ctype != CTYPE_ANYCHAR) return 0;
  return NODE_IS_MULTILINE(NODE(n)) ? 2 : 1;
}

int zv_class_negated(const zv_node* n) { return IS_NCCLASS_NOT(CCLASS_(NODE(n))) ? 1 : 0; }
const OnigCodePoint* zv_class_ranges(const zv_node* n) {
  const BBuf* mbuf = CCLASS_(NODE(n))->mbuf;
  return mbuf == NULL ? NULL : (const OnigCodePoint*)mbuf->p;
}

void zv_class_bytes(const zv_node* n, unsigned long long bytes[4]) {
  const Bits* bs = CCLASS_(NODE(n))->bs;
  int i;
  for (i = 0; i < 4; ++i) bytes[i] = 0;
  for (i = 0; i < BITSET_REAL_SIZE; ++i) {
    const unsigned long long word = bs[i];
    const int bit = i * BITS_IN_ROOM;
    bytes[bit >> 6] |= word << (bit & 63);
  }
}
