;; The WebAssembly half of the client bundle: the rules of the hydration
;; markers that the server writes, kept apart from the DOM walk in tessel.js.
;;
;; The script copies a text (a key or a path) into memory at offset 0 and calls
;; a function with its length. Key sets are bit masks over node numbers: bit n
;; stands for the key 0-0-0-n.
(module
  (memory (export "memory") 1)

  ;; Paths of the pages that have a page of their own.
  (data (i32.const 1024) "/tidepool")
  (data (i32.const 1040) "/ostrel")

  ;; Size of the text area at offset 0 that the script may write into.
  (global (export "input_capacity") i32 (i32.const 1024))

  ;; Kinds of page, as the route tree selects them.
  ;; 0: home ("/"), 1: project page ("/tidepool", "/ostrel"), 2: not found.

  ;; Places a key can be found in.
  ;; 0: data-hk in the head, 1: data-hk in the body, 2: closing marker in the
  ;; body, 3: closing marker in the head (never expected).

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

  ;; 1 when the `len` bytes at offset 0 equal the `want` bytes at `at`.
  (func $equals (param $len i32) (param $at i32) (param $want i32) (result i32)
    (local $i i32)
    (if (i32.ne (local.get $len) (local.get $want)) (then (return (i32.const 0))))
    (block $done
      (loop $bytes
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (if (i32.ne (i32.load8_u (local.get $i))
                    (i32.load8_u (i32.add (local.get $at) (local.get $i))))
          (then (return (i32.const 0))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $bytes)))
    (i32.const 1))

  ;; Kind of page for the URL path of `len` bytes at offset 0. The browser has
  ;; already resolved dot segments; case and percent-escapes count as written.
  (func (export "page_kind") (param $len i32) (result i32)
    (if (i32.and (i32.eq (local.get $len) (i32.const 1))
                 (i32.eq (i32.load8_u (i32.const 0)) (i32.const 0x2f)))
      (then (return (i32.const 0))))
    (if (call $equals (local.get $len) (i32.const 1024) (i32.const 9)) (then (return (i32.const 1))))
    (if (call $equals (local.get $len) (i32.const 1040) (i32.const 7)) (then (return (i32.const 1))))
    (i32.const 2))

  ;; Bits `from` to `to`, both included.
  (func $bits (param $from i64) (param $to i64) (result i64)
    (i64.sub (i64.shl (i64.const 1) (i64.add (local.get $to) (i64.const 1)))
             (i64.shl (i64.const 1) (local.get $from))))

  ;; The keys a page of `kind` carries in `place`.
  (func (export "expected_keys") (param $kind i32) (param $place i32) (result i64)
    ;; Head: the two stylesheet links.
    (if (i32.eq (local.get $place) (i32.const 0))
      (then (return (i64.or (call $bits (i64.const 3) (i64.const 3))
                            (call $bits (i64.const 5) (i64.const 5))))))
    ;; Body elements: header, heading, navigation bar, four links, main and
    ;; content box, then the page's own elements from 23 on.
    (if (i32.eq (local.get $place) (i32.const 1))
      (then (return (i64.or (call $bits (i64.const 10) (i64.const 18))
                            (if (result i64) (i32.eq (local.get $kind) (i32.const 1))
                              (then (call $bits (i64.const 23) (i64.const 26)))
                              (else (call $bits (i64.const 23) (i64.const 23))))))))
    ;; Body closing markers: the App component and its fragment, the three
    ;; head placeholders, router, frame fragment, routes component, routed
    ;; area and page component. Key 20 (the route definitions) is never written.
    (if (i32.eq (local.get $place) (i32.const 2))
      (then (return (i64.or (i64.or (call $bits (i64.const 1) (i64.const 2))
                                    (call $bits (i64.const 4) (i64.const 4)))
                            (i64.or (i64.or (call $bits (i64.const 6) (i64.const 9))
                                            (call $bits (i64.const 19) (i64.const 19)))
                                    (call $bits (i64.const 21) (i64.const 22)))))))
    (i64.const 0))
)
