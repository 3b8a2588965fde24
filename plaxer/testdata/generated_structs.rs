use bitfield_derive::BitStructSerial;
use bitfield_struct::{BitStructSerial, BitfieldError};
use bitset::BitSet;
pub const MASK: usize = 165usize;
pub const WIDTH: usize = 12usize;
#[derive(Debug, Clone, Default, BitStructSerial)]
pub struct inner_t {
    pub flag: BitSet<1usize>,
    pub code: BitSet<8usize>,
}
impl inner_t {
    pub fn new() -> Self {
        inner_t {
            flag: BitSet::default(),
            code: BitSet::default(),
        }
    }
}
#[derive(Debug, Clone, Default, BitStructSerial)]
pub struct outer_t {
    pub valid: BitSet<1usize>,
    pub data: BitSet<12usize>,
    pub state: BitSet<3usize>,
    pub inner: inner_t,
}
impl outer_t {
    pub fn new() -> Self {
        outer_t {
            valid: BitSet::default(),
            data: BitSet::default(),
            state: BitSet::default(),
            inner: inner_t::new(),
        }
    }
}
