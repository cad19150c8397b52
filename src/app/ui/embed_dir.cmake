# Embeds every file under BASE (recursively) as SYMBOL into OUT, through the
# project's embedding script EMBED_SCRIPT.
file(GLOB_RECURSE FILES LIST_DIRECTORIES false ${BASE}/*)
list(SORT FILES)
include(${EMBED_SCRIPT})
