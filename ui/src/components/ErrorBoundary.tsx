// Replaces the whole window with the error when a screen throws while rendering; there is
// no way back but restarting the program.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  message: string | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { message: null };

  static getDerivedStateFromError(error: unknown): State {
    const message = error instanceof Error && error.message ? error.message : 'Bilinmeyen hata';
    return { message };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Vellano UI', error, info.componentStack);
  }

  render() {
    if (this.state.message === null) return this.props.children;
    return (
      <div
        role="alert"
        style={{
          minHeight: '100vh',
          background: '#f4f6f8',
          color: '#1e293b',
          padding: 24,
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          justifyContent: 'center',
          fontFamily: 'system-ui, sans-serif',
          boxSizing: 'border-box',
        }}
      >
        <strong style={{ marginBottom: 8 }}>Vellano açılamadı</strong>
        <span style={{ color: '#b91c1c' }}>{this.state.message}</span>
      </div>
    );
  }
}
