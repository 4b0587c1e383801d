import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import AppRoot from './App';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('Kök öğe bulunamadı');
createRoot(root).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
