# Tcl's run: dicts, lists, string building and lsort. Tcl keeps small objects
# in pools of its own, so the growing strings and lists are what reach malloc
# and realloc.

set scale [expr {$argc > 0 ? [lindex $argv 0] : 1}]

proc work {seed scale} {
    set state $seed
    set words {}
    for {set i 0} {$i < 20000 * $scale} {incr i} {
        set state [expr {($state * 1103515245 + 12345) & 0x7fffffff}]
        set n [expr {1 + ($state >> 8) % 12}]
        set w ""
        for {set j 0} {$j < $n} {incr j} {
            set state [expr {($state * 1103515245 + 12345) & 0x7fffffff}]
            append w [format %c [expr {97 + ($state >> 8) % 26}]]
        }
        lappend words $w
    }
    set d [dict create]
    foreach w $words {
        dict lappend d [string index $w 0] $w
        dict incr counts $w
    }
    set text [join $words " "]
    set upper [string toupper $text]
    set mapped [string map {a 0123456789 e {} o oo} $text]
    set sorted [lsort -unique -dictionary $words]
    set bylen [lsort -command {apply {{a b} {
        expr {[string length $a] - [string length $b]}
    }}} [lrange $sorted 0 4000]]
    set out {}
    dict for {k v} $d {
        lappend out "$k:[llength $v]"
    }
    list [llength $sorted] [string length $upper] [string length $mapped] \
        [lindex $bylen end] [join [lsort $out] ,] [dict size $counts]
}

foreach seed {7 11} {
    puts "$seed [work $seed $scale]"
}
