//! STAND-IN for the lumetra co-simulation support library, for the tests of the mixed-signal
//! bridge package. It has no simulator behind it:
//!
//! - every trigger is ready at once, and each rising edge of any handle counts one clock cycle;
//! - a port's value is read from `LUMETRA_STANDIN_VALUES`, "port=v0,v1,...;port=...", the
//!   value of cycle k being v[k mod n] (a port not listed reads "0");
//! - `output_dir()` is `LUMETRA_OUTPUT_DIR`;
//! - `lumetra_standin_run(top)` (C ABI, exported from the bridge library) drives the bench's
//!   `testbench_main` to its end and answers 0 on success, 1 on failure.
//!
//! It builds with Rust 1.63 as well.

use std::ffi::CStr;
use std::fmt;
use std::future::Future;
use std::os::raw::{c_char, c_int};
use std::path::PathBuf;
use std::pin::Pin;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::Mutex;
use std::task::{Context, Poll, RawWaker, RawWakerVTable, Waker};

static CYCLE: AtomicU64 = AtomicU64::new(0);

/// The error of a testbench.
#[derive(Debug, Clone)]
pub enum TestError {
    IoError(String),
    Failed(String),
}

impl fmt::Display for TestError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            TestError::IoError(text) => write!(f, "I/O error: {}", text),
            TestError::Failed(text) => write!(f, "test failed: {}", text),
        }
    }
}

/// The directory the circuit simulator's output files go to, when the run names one.
pub fn output_dir() -> Option<PathBuf> {
    std::env::var_os("LUMETRA_OUTPUT_DIR")
        .filter(|v| !v.is_empty())
        .map(PathBuf::from)
}

pub mod handles {
    use super::{TestError, CYCLE};
    use std::sync::atomic::Ordering;

    /// A design object, named by its path from the top.
    #[derive(Debug, Clone)]
    pub struct SimHandle {
        pub path: String,
    }

    /// How a value is applied (imported by benches; unused by the stand-in).
    #[derive(Debug, Clone, Copy)]
    pub enum SetAction {
        Deposit,
        Force,
        Release,
    }

    impl SimHandle {
        pub fn root(name: &str) -> SimHandle {
            SimHandle {
                path: name.to_string(),
            }
        }

        pub fn get_child(&self, name: &str) -> Result<SimHandle, TestError> {
            if name.is_empty() {
                return Err(TestError::Failed("empty child name".to_string()));
            }
            Ok(SimHandle {
                path: format!("{}.{}", self.path, name),
            })
        }

        /// The port's value in this cycle as binary digits.
        pub fn get_value_binstr(&self) -> Result<String, TestError> {
            let port = self.path.rsplit('.').next().unwrap_or("");
            let spec = std::env::var("LUMETRA_STANDIN_VALUES").unwrap_or_default();
            let cycle = CYCLE.load(Ordering::SeqCst) as usize;
            for entry in spec.split(';') {
                let mut parts = entry.splitn(2, '=');
                if parts.next() == Some(port) {
                    let values: Vec<&str> = parts.next().unwrap_or("").split(',').collect();
                    return Ok(values[cycle % values.len()].to_string());
                }
            }
            Ok("0".to_string())
        }
    }
}

pub mod utils {
    /// A simulated duration in picoseconds.
    #[derive(Debug, Clone, Copy, PartialEq, Eq)]
    pub struct SimTime(pub u64);

    pub fn ps(count: u64) -> SimTime {
        SimTime(count)
    }
}

pub mod triggers {
    use super::handles::SimHandle;
    use super::CYCLE;
    use std::future::Future;
    use std::pin::Pin;
    use std::sync::atomic::Ordering;
    use std::task::{Context, Poll};

    /// A trigger that is ready when first polled.
    pub struct Ready;

    impl Future for Ready {
        type Output = ();
        fn poll(self: Pin<&mut Self>, _: &mut Context<'_>) -> Poll<()> {
            Poll::Ready(())
        }
    }

    pub struct Edge;

    impl Edge {
        /// The next rising edge: here, at once, and it starts the next clock cycle.
        pub fn rising(_handle: &SimHandle) -> Ready {
            CYCLE.fetch_add(1, Ordering::SeqCst);
            Ready
        }
    }

    pub struct ReadWrite;

    impl ReadWrite {
        #[allow(clippy::new_ret_no_self)]
        pub fn new() -> Ready {
            Ready
        }
    }
}

pub mod clock {
    use super::handles::SimHandle;
    use super::utils::SimTime;

    /// A clock driver; the stand-in only records its period.
    pub struct Clock {
        pub handle: SimHandle,
        pub period: SimTime,
    }

    impl Clock {
        pub fn new(handle: SimHandle, period: SimTime) -> Clock {
            Clock { handle, period }
        }

        pub async fn run(self) {
            println!(
                "lumetra: clock on {} with half period {} ps",
                self.handle.path, self.period.0
            );
        }
    }
}

type Task = Pin<Box<dyn Future<Output = ()> + Send>>;

static SPAWNED: Mutex<Vec<Task>> = Mutex::new(Vec::new());

pub mod executor {
    use std::future::Future;

    /// Runs `task` beside the testbench.
    pub fn spawn<F: Future<Output = ()> + Send + 'static>(task: F) {
        super::SPAWNED.lock().unwrap().push(Box::pin(task));
    }
}

fn noop_waker() -> Waker {
    fn clone(_: *const ()) -> RawWaker {
        RawWaker::new(std::ptr::null(), &VTABLE)
    }
    fn noop(_: *const ()) {}
    static VTABLE: RawWakerVTable = RawWakerVTable::new(clone, noop, noop, noop);
    unsafe { Waker::from_raw(RawWaker::new(std::ptr::null(), &VTABLE)) }
}

/// Polls `main` and the spawned tasks until `main` ends; every trigger is ready at once.
fn block_on<T>(mut main: Pin<Box<dyn Future<Output = T>>>) -> T {
    let waker = noop_waker();
    let mut cx = Context::from_waker(&waker);
    let mut tasks: Vec<Task> = Vec::new();
    loop {
        if let Poll::Ready(value) = main.as_mut().poll(&mut cx) {
            return value;
        }
        tasks.append(&mut SPAWNED.lock().unwrap());
        tasks.retain_mut(|t| t.as_mut().poll(&mut cx).is_pending());
    }
}

extern "Rust" {
    fn testbench_main(
        dut: handles::SimHandle,
    ) -> Pin<Box<dyn Future<Output = Result<(), TestError>>>>;
}

/// Runs the bench's `testbench_main` on the top-level design object `top` to its end.
///
/// # Safety
/// `top` must be a valid NUL-terminated string.
#[no_mangle]
pub unsafe extern "C" fn lumetra_standin_run(top: *const c_char) -> c_int {
    CYCLE.store(0, Ordering::SeqCst);
    let name = CStr::from_ptr(top).to_string_lossy().into_owned();
    let main = testbench_main(handles::SimHandle::root(&name));
    let result = block_on(main);
    // Spawned tasks that had no chance to run still run once, as a simulator would at its end.
    let waker = noop_waker();
    let mut cx = Context::from_waker(&waker);
    for mut task in SPAWNED.lock().unwrap().drain(..) {
        let _ = task.as_mut().poll(&mut cx);
    }
    match result {
        Ok(()) => 0,
        Err(error) => {
            eprintln!("lumetra: testbench failed: {}", error);
            1
        }
    }
}
