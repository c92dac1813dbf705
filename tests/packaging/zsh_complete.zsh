#!/usr/bin/zsh -f
# Prints what zsh's completion system offers for command lines, using the completion functions
# in a directory:  zsh_complete.zsh FUNCTION_DIR 'wexil init -region us-w' ...
# For each line, a line "== LINE" and then the matches, one a line, sorted. An interactive zsh
# runs on a pseudo-terminal (zpty); each line is typed and completed with TAB. compadd is wrapped
# so that each match that the completion functions add is also printed.
emulate -L zsh
zmodload zsh/zpty || exit 2
local dir=$1 line
shift
zpty z zsh -f -i || exit 2
zpty -w z "PS1=''; PS2=''; RPS1=''; unsetopt beep; bindkey -e"
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __m; builtin compadd -A __m "$@"; local m
  for m in $__m; do print -r -- "<match>$m</match>"; done
  builtin compadd "$@"
}'
zpty -w z '_done() { print -r -- "<done>" }; zle -N _done; bindkey "^B" _done'
zpty -w z "print -r -- '<ready>'"
local out
zpty -r -m z out '*<ready>*' || exit 2
for line in "$@"; do
  zpty -w -n z "$line"$'\t\C-b'
  zpty -r -m z out '*<done>*' || exit 2
  print -r -- "== $line"
  print -r -- ${(F)${(M)${(f)out//$'\r'/}:#*<match>*}} |
    sed -n 's/.*<match>\(.*\)<\/match>.*/\1/p' | sort -u
  zpty -w -n z $'\C-u'
done
zpty -d z
