/* Oniguruma's own parse of a pattern, seen through a few plain functions, so that the fast paths
   learn what a pattern means from the parse that compiles it instead of from a second reading of
   its text. The bundled Oniguruma is the library's own hidden copy, so its internal parser
   (regparse.c) can be called; pattern_tree.c is the only file that sees its node types.

   A C header: pattern_tree.c includes it, and so does C++. */
#ifndef ZELVORA_PATTERN_TREE_H
#define ZELVORA_PATTERN_TREE_H

#include "onig.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_node zv_node; /* one of Oniguruma's Nodes, read only */

/* What a node is, as far as the fast paths care. Everything not named here is ZV_OTHER, which
   gives the pattern no fast path. */
enum zv_kind {
  ZV_OTHER = 0,
  ZV_STRING,        /* literal characters: zv_string(), zv_string_ignores_case() */
  ZV_CLASS,         /* one character of a bracket class or property: zv_class_*() */
  ZV_ANY_CHARACTER, /* one character, of any width: `.`, \w, \W, \O, \N and the like */
  ZV_REPEAT,        /* zv_body() between zv_lower() and zv_upper() times */
  ZV_GROUP,         /* zv_body() once: a capture or an atomic group (and so a possessive repeat) */
  ZV_OPTIONS,       /* zv_body() under options: zv_options() */
  ZV_SEQUENCE,      /* zv_car(), then the ZV_SEQUENCE zv_cdr() (null at the end) */
  ZV_ALTERNATION,   /* zv_car(), or the ZV_ALTERNATION zv_cdr() (null at the end) */
  ZV_LINE_START,    /* ^ */
  ZV_SEARCH_START,  /* \G */
  /* Zero width, reading no more than the characters on either side: $ \A \z \Z \b \B \y \Y */
  ZV_ASSERTION,
  ZV_LOOK_AHEAD,    /* (?=...) (?!...): zero width, zv_body() read ahead */
  ZV_LOOK_BEHIND,   /* (?<=...) (?<!...) */
  ZV_BACK_REFERENCE /* \1, \k<name>: what a group of the match took */
};

/* Hands the parse tree of the next compile on this thread (onig_new() with the default syntax and
   no options) to reader(root, context), as Oniguruma's parser made it and before the compile
   rewrites and frees it (third_party/oniguruma-parse-tree-hook.patch): the tree the regex is
   compiled from, read on the compile's own stack. `root` is null when whole-pattern options such
   as (?I) and (?L) changed the regex rather than the tree: such a pattern is not read at all. A
   compile whose pattern does not parse calls no reader. Null: none. Returns whether the reader
   set before is still waiting.
   A reader that returns nonzero has all it needs of the pattern: the compile ends there, and
   onig_new() returns ZV_PARSE_ENOUGH with no regex. */
typedef int (*zv_reader)(const zv_node* root, void* context);
#define ZV_PARSE_ENOUGH (-1991)
int zv_read_next_parse(zv_reader reader, void* context);

enum zv_kind zv_kind_of(const zv_node* node);
const zv_node* zv_car(const zv_node* node);
const zv_node* zv_cdr(const zv_node* node);
const zv_node* zv_body(const zv_node* node);
int zv_lower(const zv_node* node);
int zv_upper(const zv_node* node); /* -1: no bound */
OnigOptionType zv_options(const zv_node* node);
/* The string's bytes. */
const OnigUChar* zv_string(const zv_node* node, int* length);
/* Whether the string matches by case folding (under (?i)), which the compile still has to expand
   into its variants; 0 for a string that is already one variant. */
int zv_string_ignores_case(const zv_node* node);
/* A class: whether it is negated; the codes below 256 of single-byte characters it holds, as
   bit (code & 63) of bytes[code >> 6]; and its ranges of the other codes as Oniguruma keeps them
   (a count, then sorted, disjoint pairs), or null. */
/* A ZV_ANY_CHARACTER: 1 for `.`, which matches every character but a newline (0x0A); 2 for `.`
   under (?m), which matches every character; 0 for the class escapes. */
int zv_any_character(const zv_node* node);
int zv_class_negated(const zv_node* node);
void zv_class_bytes(const zv_node* node, unsigned long long bytes[4]);
const OnigCodePoint* zv_class_ranges(const zv_node* node);

#ifdef __cplusplus
}
#endif

#endif
