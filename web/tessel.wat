;; The WebAssembly half of the client bundle: the rules of the hydration
;; markers that the server writes, kept apart from the DOM walk in tessel.js.
;;
;; The script copies a text (a key or a path) into memory at offset 0 and calls
;; a function with its length. Which keys each route's document carries, and
;; where, is the key table at 2048: web/build renders every route with the
;; server's own code (tessel_key_table) and places the table's data segment at
;; the line ";; key-table" below.
;;
;; Table layout (little-endian u32 fields):
;;   2048  "tslkeys1"
;;   2056  number of routes, in the route tree's branch order
;;   2060  key limit: one more than the highest key number of any route
;;   2064  per route, 16 bytes: pattern address, pattern length, splat (0/1),
;;         address of the route's places: one byte per key number, 0 when the
;;         route has no such key, else its place + 1.
(module
  (memory (export "memory") 1)

  ;; Size of the text area at offset 0 that the script may write into.
  (global (export "input_capacity") i32 (i32.const 1024))

  ;; Places a key can be found in.
  ;; 0: data-hk in the head, 1: data-hk in the body, 2: closing marker in the
  ;; body, 3: closing marker in the head (never expected).

  ;; key-table

  ;; Node number of a well-formed key "0-0-0-N" of `len` bytes at offset 0, or
  ;; -1. N is decimal without leading zeros and below 10^9.
  (func (export "key_number") (param $len i32) (result i32)
    (local $i i32) (local $n i32) (local $c i32)
    (if (i32.lt_u (local.get $len) (i32.const 7)) (then (return (i32.const -1))))
    (if (i32.gt_u (local.get $len) (i32.const 15)) (then (return (i32.const -1))))
    ;; "0-0-0-" as one little-endian 32-bit word and one 16-bit word.
    (if (i32.ne (i32.load (i32.const 0)) (i32.const 0x2d302d30)) (then (return (i32.const -1))))
    (if (i32.ne (i32.load16_u (i32.const 4)) (i32.const 0x2d30)) (then (return (i32.const -1))))
    ;; A leading zero is only allowed as the whole number.
    (if (i32.and (i32.eq (i32.load8_u (i32.const 6)) (i32.const 0x30))
                 (i32.gt_u (local.get $len) (i32.const 7)))
      (then (return (i32.const -1))))
    (local.set $i (i32.const 6))
    (block $done
      (loop $digits
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (local.set $c (i32.sub (i32.load8_u (local.get $i)) (i32.const 0x30)))
        (if (i32.gt_u (local.get $c) (i32.const 9)) (then (return (i32.const -1))))
        (local.set $n (i32.add (i32.mul (local.get $n) (i32.const 10)) (local.get $c)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $digits)))
    (local.get $n))

  ;; 1 when the first `want` bytes at offset 0 equal the `want` bytes at `at`.
  (func $same_start (param $at i32) (param $want i32) (result i32)
    (local $i i32)
    (block $done
      (loop $bytes
        (br_if $done (i32.ge_u (local.get $i) (local.get $want)))
        (if (i32.ne (i32.load8_u (local.get $i))
                    (i32.load8_u (i32.add (local.get $at) (local.get $i))))
          (then (return (i32.const 0))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $bytes)))
    (i32.const 1))

  ;; 1 when the path of `len` bytes at offset 0 is what route entry `entry`
  ;; admits: the pattern exactly, or with a splat the prefix followed by
  ;; nothing or by "/" and anything.
  (func $admits (param $entry i32) (param $len i32) (result i32)
    (local $at i32) (local $want i32)
    (local.set $at (i32.load (local.get $entry)))
    (local.set $want (i32.load offset=4 (local.get $entry)))
    (if (i32.eqz (i32.load offset=8 (local.get $entry)))
      (then (return (i32.and (i32.eq (local.get $len) (local.get $want))
                             (call $same_start (local.get $at) (local.get $want))))))
    (if (i32.gt_u (local.get $want) (local.get $len)) (then (return (i32.const 0))))
    (if (i32.eqz (call $same_start (local.get $at) (local.get $want))) (then (return (i32.const 0))))
    (i32.or (i32.or (i32.eqz (local.get $want)) (i32.eq (local.get $len) (local.get $want)))
            (i32.eq (i32.load8_u (local.get $want)) (i32.const 0x2f))))

  ;; The first route, in branch order, that admits the URL path of `len`
  ;; bytes at offset 0, or -1. The browser has already resolved dot segments;
  ;; case and percent-escapes count as written.
  (func (export "route_for_path") (param $len i32) (result i32)
    (local $i i32)
    (block $none
      (loop $routes
        (br_if $none (i32.ge_u (local.get $i) (i32.load (i32.const 2056))))
        (if (call $admits (i32.add (i32.const 2064) (i32.shl (local.get $i) (i32.const 4))) (local.get $len))
          (then (return (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $routes)))
    (i32.const -1))

  ;; One more than the highest key number any route carries.
  (func (export "key_limit") (result i32) (i32.load (i32.const 2060)))

  ;; The place where `route`'s document carries key 0-0-0-n, or -1.
  (func (export "key_place") (param $route i32) (param $n i32) (result i32)
    (if (i32.ge_u (local.get $route) (i32.load (i32.const 2056))) (then (return (i32.const -1))))
    (if (i32.ge_u (local.get $n) (i32.load (i32.const 2060))) (then (return (i32.const -1))))
    (i32.sub
      (i32.load8_u (i32.add (local.get $n)
        (i32.load offset=12 (i32.add (i32.const 2064) (i32.shl (local.get $route) (i32.const 4))))))
      (i32.const 1)))
)
