# shellcheck shell=bash
# Sourced by the scripts that plot a level over time with gnuplot (Debian's gnuplot-nox).
#   plot_level DATA OUT.png TITLE YLABEL [MARKS]
# DATA has "SECONDS LEVEL" lines; MARKS, when given and not empty, "SECONDS LABEL" lines drawn
# as marks on the time axis.

plot_level() {
  local data=$1 out=$2 title=$3 ylabel=$4 marks=${5:-} t label
  {
    echo "set terminal pngcairo size 900,360 font 'sans,10'"
    echo "set output '$out'"
    echo "set title '$title'"
    echo "set xlabel 'seconds'"
    echo "set ylabel '$ylabel'"
    echo "set yrange [0:*]"
    echo "set offsets 0, 0, graph 0.2, 0"
    echo "set key bottom right"
    echo "set grid"
    if [ -n "$marks" ] && [ -s "$marks" ]; then
      while read -r t label; do
        echo "set arrow from $t, graph 0 to $t, graph 1 nohead dt 2 lc rgb '#888888'"
        echo "set label '$label' at $t, graph 0.97 offset 0.3,0 font ',9'"
      done <"$marks"
    fi
    echo "plot '$data' using 1:2 with lines lw 1.5 lc rgb '#1f5fa8' title '$ylabel'"
  } | gnuplot
  echo "wrote $out" >&2
}
