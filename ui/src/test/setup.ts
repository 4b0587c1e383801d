import { configure } from '@testing-library/react';

// The suite runs beside the rest of the tests on a busy machine: a screen that renders in
// 50 ms alone can take over a second there, so the queries wait longer than the library's
// 1 s before they give up. A fault still fails them, only later.
configure({ asyncUtilTimeout: 10_000 });
