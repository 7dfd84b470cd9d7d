# Measured latency next to the protocol's floor, one panel per baud rate.
#   gnuplot -e "data='chart.tsv'; output='latency.png'; rates='9600 19200 115200'" latency.gp
# The data file comes from exports_bench --chart: a header line, then per
# export floor_<rate> and median_<rate> for each rate and wine_115200.

set terminal pngcairo size 1500, (250 + 430 * words(rates)) font "DejaVu Sans,11"
set output output
set datafile separator "\t"
set datafile columnheaders
set datafile missing "NaN"

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set format y "%g"
set ylabel "ms per call (log scale)"
set grid ytics mytics lc rgb "#dddddd"
set key top left
set xtics rotate by -35 left nomirror
set xtics font ",10"
set rmargin 10

set multiplot layout words(rates), 1 title "Wall time per export: protocol floor vs measured (simulator on a pty, 2 ms turnaround, median)" font ",13"
do for [i = 1:words(rates)] {
    rate = word(rates, i)
    set title sprintf("%s baud", rate)
    if (rate eq "115200") {
        plot data using (column("floor_".rate)):xtic(1) title "floor" lc rgb "#9e9e9e", \
             '' using (column("median_".rate)) title "measured, Linux" lc rgb "#1f77b4", \
             '' using (column("wine_115200")) title "measured, Windows DLL under Wine" lc rgb "#ff7f0e"
    } else {
        plot data using (column("floor_".rate)):xtic(1) title "floor" lc rgb "#9e9e9e", \
             '' using (column("median_".rate)) title "measured, Linux" lc rgb "#1f77b4"
    }
}
unset multiplot
