namespace eval string {
  proc repr {args} { ::trov::kwargs $args {v ""}; return $v }
  proc from {args} { ::trov::kwargs $args {v ""}; return $v }
  proc to {args} { ::trov::kwargs $args {v ""}; return $v }
  proc to_raw {args} { ::trov::kwargs $args {v ""}; return $v }
  proc from_raw {args} { ::trov::kwargs $args {v ""}; return $v }
}

namespace eval int {
  proc repr {args} { ::trov::kwargs $args {v ""}; return [format %d $v] }
  proc from {args} { ::trov::kwargs $args {v ""}; return [expr {int($v)}] }
  proc to {args} { ::trov::kwargs $args {v ""}; return [expr {int($v)}] }
  proc to_raw {args} { ::trov::kwargs $args {v ""}; return [expr {int($v)}] }
  proc from_raw {args} { ::trov::kwargs $args {v ""}; return [expr {int($v)}] }
}

namespace eval bool {
  proc repr {args} { ::trov::kwargs $args {v ""}; return [expr {$v ? "true" : "false"}] }
  proc from {args} { ::trov::kwargs $args {v ""}; return [expr {$v ? 1 : 0}] }
  proc to {args} { ::trov::kwargs $args {v ""}; return [expr {$v ? 1 : 0}] }
  proc to_raw {args} { ::trov::kwargs $args {v ""}; return [expr {$v ? 1 : 0}] }
  proc from_raw {args} { ::trov::kwargs $args {v ""}; return [expr {$v ? 1 : 0}] }
}

namespace eval unit {
  proc repr {args} { ::trov::kwargs $args {v ""}; return "" }
  proc from {args} { ::trov::kwargs $args {v ""}; return "" }
  proc to {args} { ::trov::kwargs $args {v ""}; return "" }
  proc to_raw {args} { ::trov::kwargs $args {v ""}; return "" }
  proc from_raw {args} { ::trov::kwargs $args {v ""}; return "" }
}

namespace eval list {
  proc repr {args} { ::trov::kwargs $args {v ""}; return [join $v "\n"] }
  proc from {args} { ::trov::kwargs $args {v ""}; return $v }
  proc to {args} { ::trov::kwargs $args {v ""}; return $v }
  proc to_raw {args} { ::trov::kwargs $args {v ""}; return $v }
  proc from_raw {args} { ::trov::kwargs $args {v ""}; return $v }
}

namespace eval dict {
  proc repr {args} { ::trov::kwargs $args {v ""}; set _out [list]; dict for {_k _dv} $v { if {[llength $_dv] > 1} { lappend _out "$_k:"; foreach _item $_dv { lappend _out "  $_item" } } else { lappend _out "$_k = $_dv" } }; return [join $_out "\n"] }
  proc from {args} { ::trov::kwargs $args {v ""}; return $v }
  proc to {args} { ::trov::kwargs $args {v ""}; return $v }
  proc to_raw {args} { ::trov::kwargs $args {v ""}; return $v }
  proc from_raw {args} { ::trov::kwargs $args {v ""}; return $v }
}

proc ::putr {v} { if {[llength $v] > 1} { puts [::list::repr -v $v] } else { puts $v } }

namespace eval Color {
  ::proc Red {} { ::return [::list Red] }
  ::proc Green {} { ::return [::list Green] }
  ::proc Blue {} { ::return [::list Blue] }
  ::proc tag {v} { ::return [::lindex $v 0] }
  ::proc payload {v} { ::return [::lindex $v 1] }
  ::proc repr {args} {
    ::trov::kwargs $args {v ""}
    ::switch -- [::lindex $v 0] {
      Red { ::return "Red" }
      Green { ::return "Green" }
      Blue { ::return "Blue" }
      default { ::return "<unknown variant>" }
    }
  }
  ::proc from {args} { ::trov::kwargs $args {v ""}; ::return $v }
  ::proc to {args} { ::trov::kwargs $args {v ""}; ::return $v }
  ::proc to_raw {args} {
    ::trov::kwargs $args {v ""}
    ::switch -- [::lindex $v 0] {
      Red { ::return "Red" }
      Green { ::return "Green" }
      Blue { ::return "Blue" }
      default { ::error "unknown variant: [::lindex $v 0]" }
    }
  }
  ::proc from_raw {args} {
    ::trov::kwargs $args {v ""}
    ::return [::list Red]
  }
}

namespace eval Shape {
  ::proc Dot {} { ::return [::list Dot] }
  ::proc Circle {v} { ::return [::list Circle $v] }
  ::proc Box {v} { ::return [::list Box $v] }
  ::proc tag {v} { ::return [::lindex $v 0] }
  ::proc payload {v} { ::return [::lindex $v 1] }
  ::proc repr {args} {
    ::trov::kwargs $args {v ""}
    ::switch -- [::lindex $v 0] {
      Dot { ::return "Dot" }
      Circle {
        ::set __trov_inner [int::repr -v [::lindex $v 1]]
        ::if {[::string first "\n" $__trov_inner] >= 0} {
          ::set __trov_indented [::string map [::list \n "\n  "] $__trov_inner]
          ::return "Circle(\n  $__trov_indented\n)"
        }
        ::return "Circle($__trov_inner)"
      }
      Box {
        ::set __trov_inner [list_int::repr -v [::lindex $v 1]]
        ::if {[::string first "\n" $__trov_inner] >= 0} {
          ::set __trov_indented [::string map [::list \n "\n  "] $__trov_inner]
          ::return "Box(\n  $__trov_indented\n)"
        }
        ::return "Box($__trov_inner)"
      }
      default { ::return "<unknown variant>" }
    }
  }
  ::proc from {args} { ::trov::kwargs $args {v ""}; ::return $v }
  ::proc to {args} { ::trov::kwargs $args {v ""}; ::return $v }
  ::proc to_raw {args} {
    ::trov::kwargs $args {v ""}
    ::switch -- [::lindex $v 0] {
      Dot { ::return "Dot" }
      Circle { ::return [int::to_raw -v [::lindex $v 1]] }
      Box { ::return [list_int::to_raw -v [::lindex $v 1]] }
      default { ::error "unknown variant: [::lindex $v 0]" }
    }
  }
  ::proc from_raw {args} {
    ::trov::kwargs $args {v ""}
    ::return [::list Dot]
  }
}

namespace eval Align {
  ::proc Left {} { ::return [::list Left] }
  ::proc Right {} { ::return [::list Right] }
  ::proc tag {v} { ::return [::lindex $v 0] }
  ::proc payload {v} { ::return [::lindex $v 1] }
  ::proc repr {args} {
    ::trov::kwargs $args {v ""}
    ::switch -- [::lindex $v 0] {
      Left { ::return "Left" }
      Right { ::return "Right" }
      default { ::return "<unknown variant>" }
    }
  }
  ::proc from {args} { ::trov::kwargs $args {v ""}; ::return $v }
  ::proc to {args} { ::trov::kwargs $args {v ""}; ::return $v }
  ::proc to_raw {args} {
    ::trov::kwargs $args {v ""}
    ::switch -- [::lindex $v 0] {
      Left { ::return "Left" }
      Right { ::return "Right" }
      default { ::error "unknown variant: [::lindex $v 0]" }
    }
  }
  ::proc from_raw {args} {
    ::trov::kwargs $args {v ""}
    ::return [::list Left]
  }
}

proc show {args} {
  set __trov_disp ""
  foreach {__trov_k __trov_v} $args {
    if {$__trov_k eq "-v"} {
      set __trov_disp $__trov_v
      break
    }
  }
  switch -- [lindex $__trov_disp 0] {
    Red {
      set __trov_new [list]
      foreach {__trov_k __trov_v} $args {
        if {$__trov_k eq "-v"} {
          lappend __trov_new $__trov_k [lindex $__trov_v 1]
        } else {
          lappend __trov_new $__trov_k $__trov_v
        }
      }
      return [__show__Red {*}$__trov_new]
    }
    Green {
      set __trov_new [list]
      foreach {__trov_k __trov_v} $args {
        if {$__trov_k eq "-v"} {
          lappend __trov_new $__trov_k [lindex $__trov_v 1]
        } else {
          lappend __trov_new $__trov_k $__trov_v
        }
      }
      return [__show__Green {*}$__trov_new]
    }
    Blue {
      set __trov_new [list]
      foreach {__trov_k __trov_v} $args {
        if {$__trov_k eq "-v"} {
          lappend __trov_new $__trov_k [lindex $__trov_v 1]
        } else {
          lappend __trov_new $__trov_k $__trov_v
        }
      }
      return [__show__Blue {*}$__trov_new]
    }
    default { error "show: unknown variant '[lindex $__trov_disp 0]'" }
  }
}

set ::common_count [expr {[info exists ::common_count] ? $::common_count + 1 : 1}]
proc render {args} { ::trov::kwargs $args {s ""}
return [Shape::repr -v $s]
}
proc area {args} { ::trov::kwargs $args {s ""}
switch -- [Shape::tag $s] {
    Circle { return [expr {3 * [Shape::payload $s] ** 2}] }
    default { return 0 }
  }
}
proc __show__Red {args} { ::trov::kwargs $args {v ""}
return "red"
}
proc __show__Green {args} { ::trov::kwargs $args {v ""}
return "green"
}
proc __show__Blue {args} { ::trov::kwargs $args {v ""}
return "blue [::string toupper b]"
}
proc label {args} { ::trov::kwargs $args {text \{a\}\ \[b\]\ \$c\ \\d\ \"e\" width 3 spaced "a b" brace \} flag ""}
set out [format "%s/%s" $text $width]


return "$out $spaced$brace$flag"
}
namespace eval ui {
# trov: unresolved `src nested/only_in_comment` — loader bypass
proc draw {args} { ::trov::kwargs $args {n 1}
return "draw $n"
}
}
set ::fixture_loaded 1
